#include "ftp_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>

namespace qvtest {

namespace {

constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

// A few ports above a free one, for the passive data connections.
std::string configuration(const TempDir& dir, int port, const FtpServerOptions& o,
                          const std::string& user) {
  const int pasv = free_port();
  std::string conf =
      "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nbackground=NO\n"
      "listen_port=" +
      std::to_string(port) +
      "\n"
      "anonymous_enable=YES\nno_anon_password=YES\nanon_root=" +
      dir.file("anon") +
      "\n"
      "ftp_username=ftp\nnopriv_user=ftp\n"
      "pasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\n"
      "pasv_min_port=" +
      std::to_string(pasv) + "\npasv_max_port=" + std::to_string(pasv + 20) +
      "\n"
      "secure_chroot_dir=" +
      dir.file("empty") +
      "\n"
      "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nuse_localtime=NO\n"
      "xferlog_enable=NO\nvsftpd_log_file=" +
      dir.file("vsftpd.log") + "\n";
  if (!o.pasv_address.empty()) conf += "pasv_address=" + o.pasv_address + "\n";
  if (!user.empty()) {
    conf +=
        "local_enable=YES\nwrite_enable=YES\nchroot_local_user=YES\n"
        "allow_writeable_chroot=YES\nuserlist_enable=NO\nlocal_umask=022\n"
        "local_root=" +
        dir.file("user") + "\n";
  } else {
    conf += "local_enable=NO\n";
  }
  return conf;
}

}  // namespace

void FtpServer::put(const std::string& path, const std::string& content, time_t modified) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), 0644);
  if (modified != 0) {
    utimbuf times{modified, modified};
    utime(path.c_str(), &times);
  }
}

FtpServer::FtpServer(const FtpServerOptions& options) {
  if (access(kVsftpd, X_OK) != 0) {
    error_ =
        std::string(kVsftpd) + " is missing: install the vsftpd package (scripts/deps.sh --test)";
    return;
  }
  // The roots are entered by the server's own unprivileged users.
  chmod(dir_.path().c_str(), 0755);
  for (const char* sub : {"anon", "user", "empty"}) mkdir(dir_.file(sub).c_str(), 0755);
  if (options.local_user) {
    if (geteuid() != 0) {
      error_ = "a local FTP user needs a dedicated account: run the test as root";
      return;
    }
    user_ = "qvftp" + std::to_string(getpid());
    password_ = "Pw-" + std::to_string(getpid()) + "-x";
    if (run({"/usr/sbin/useradd", "-M", "-d", dir_.file("user"), "-s", "/bin/sh", user_}).status !=
            0 ||
        run({"/bin/sh", "-c", "echo '" + user_ + ":" + password_ + "' | chpasswd"}).status != 0) {
      error_ = "could not create the test's FTP user";
      run({"/usr/sbin/userdel", user_});
      user_.clear();
      return;
    }
    run({"/bin/chown", user_, dir_.file("user")});
  }
  port_ = free_port();
  const std::string conf = dir_.write("vsftpd.conf", configuration(dir_, port_, options, user_));
  process_ =
      std::make_unique<Process>(std::vector<std::string>{kVsftpd, conf}, dir_.file("vsftpd.out"));
  ready_ = eventually([&] { return accepts_connections(port_); }, 10.0);
  if (!ready_)
    error_ = "vsftpd did not start on port " + std::to_string(port_) + ":\n" +
             read_file(dir_.file("vsftpd.out"));
}

FtpServer::~FtpServer() {
  if (process_) {
    // The listener's session processes end with it.
    process_->signal(SIGTERM);
    process_->wait(5);
  }
  if (!user_.empty()) run({"/usr/sbin/userdel", user_});
}

}  // namespace qvtest
