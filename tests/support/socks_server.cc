#include "socks_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

namespace {

constexpr const char* kDanted = "/usr/sbin/danted";

std::string configuration(int port, SocksServer::Auth auth, int blocked_port) {
  std::string conf = "logoutput: stderr\n";
  conf += "internal: 127.0.0.1 port = " + std::to_string(port) + "\n";
  conf += "external: 127.0.0.1\n";
  conf += "clientmethod: none\n";
  conf += auth == SocksServer::Auth::username ? "socksmethod: username\n" : "socksmethod: none\n";
  if (geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
  conf += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  if (blocked_port > 0)
    conf +=
        "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(blocked_port) +
        " }\n";
  conf += "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
  conf += "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  return conf;
}

}  // namespace

SocksServer::SocksServer(Auth auth, int blocked_port) {
  if (access(kDanted, X_OK) != 0) {
    error_ = std::string(kDanted) +
             " is missing: install the dante-server package (scripts/deps.sh --test)";
    return;
  }
  port_ = free_port();
  std::string conf = dir_.write("danted.conf", configuration(port_, auth, blocked_port));
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kDanted, "-f", conf, "-N", "1", "-p", dir_.file("danted.pid")},
      dir_.file("danted.log"));
  ready_ = eventually([&] { return accepts_connections(port_); }, 10.0);
  if (!ready_)
    error_ = "danted did not start on port " + std::to_string(port_) + ":\n" +
             read_file(dir_.file("danted.log"));
}

SocksServer::~SocksServer() {
  if (!process_) return;
  // An orderly stop lets the server's own children go with it.
  process_->signal(SIGTERM);
  process_->wait(5);
}

}  // namespace qvtest
