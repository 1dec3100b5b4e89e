// A real FTP server for tests: vsftpd listening on a free loopback port with its own
// configuration, anonymous root and passive port range in a temporary directory, stopped (and
// its directory removed) on destruction. Anonymous users read the anonymous root; the local
// user, when there is one, may change the files of its own root. vsftpd checks local users
// against the system's accounts (its PAM service names a file under /etc/pam.d, so a service
// of the test's own cannot be given), so the local user is a dedicated account made only when
// the test runs as root and deleted again on destruction.
#pragma once

#include <memory>
#include <string>

#include "harness.h"

namespace qvtest {

struct FtpServerOptions {
  bool local_user = false;
  // The address the server names in its PASV replies, in place of its own ("" = its own).
  std::string pasv_address;
};

class FtpServer {
 public:
  explicit FtpServer(const FtpServerOptions& options = {});
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // True once the server accepts connections; otherwise error() says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The directories the users see as "/".
  std::string anon_root() const { return dir_.file("anon"); }
  std::string user_root() const { return dir_.file("user"); }
  // The local user's name and password; empty without one.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // Writes a file below a root (its directories must exist) with the given modification time
  // (0: now).
  static void put(const std::string& path, const std::string& content, time_t modified = 0);

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  bool ready_ = false;
  std::string error_;
  std::string user_;
  std::string password_;
};

}  // namespace qvtest
