#include "squid_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace qvtest {

namespace {

constexpr const char* kSquid = "/usr/sbin/squid";

std::string configuration(const TempDir& dir, const std::string& address, int port, int icp_port,
                          const std::string& extra) {
  std::string conf;
  conf += "http_port 127.0.0.1:" + std::to_string(port) + "\n";
  if (address != "127.0.0.1") conf += "http_port " + address + ":" + std::to_string(port) + "\n";
  conf += "icp_port " + std::to_string(icp_port) + "\n";
  conf += "udp_incoming_address " + address + "\n";
  conf += "visible_hostname squid-peer.test\n";
  conf += "pid_filename " + dir.file("squid.pid") + "\n";
  conf += "access_log stdio:" + dir.file("access.log") + "\n";
  conf += "cache_log " + dir.file("cache.log") + "\n";
  conf += "cache_store_log none\n";
  conf += "coredump_dir " + dir.path() + "\n";
  conf += "cache_mem 16 MB\n";
  conf += "pinger_enable off\n";
  conf += "shutdown_lifetime 0 seconds\n";
  conf += "dns_nameservers 127.0.0.1\n";
  conf += "log_icp_queries on\n";
  conf += extra;
  conf += "http_access allow all\n";
  conf += "icp_access allow all\n";
  return conf;
}

// Whether a UDP socket of either family is bound to `port` on this host (the kernel's socket
// tables, so that nothing is sent to the port before it is there: a datagram to a closed port is
// simply lost).
bool udp_port_bound(int port) {
  char needle[16];
  std::snprintf(needle, sizeof needle, ":%04X ", port);
  for (const char* table_path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::istringstream table(read_file(table_path));
    std::string line;
    while (std::getline(table, line)) {
      // The local address is the second column: "  sl  local_address rem_address ...".
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (contains(local + " ", needle)) return true;
    }
  }
  return false;
}

}  // namespace

SquidServer::SquidServer(const Settings& settings) : address_(settings.address) {
  if (access(kSquid, X_OK) != 0) {
    error_ =
        std::string(kSquid) + " is missing: install the squid package (scripts/deps.sh --test)";
    return;
  }
  // Squid drops to its own unprivileged user when started as root; its logs go here.
  chmod(dir_.path().c_str(), 0777);
  port_ = free_port();
  icp_port_ = settings.icp ? free_port() : 0;
  const std::string conf =
      dir_.write("squid.conf", configuration(dir_, address_, port_, icp_port_, settings.extra));
  process_ = std::make_unique<Process>(std::vector<std::string>{kSquid, "-N", "-f", conf},
                                       dir_.file("stdout"));
  ready_ = eventually([&] { return accepts_connections(port_); }, 20.0) &&
           (icp_port_ == 0 || eventually([&] { return udp_port_bound(icp_port_); }, 20.0));
  if (!ready_)
    error_ = "squid did not start on port " + std::to_string(port_) + " (ICP " +
             std::to_string(icp_port_) + "):\n" + read_file(dir_.file("stdout")) +
             read_file(dir_.file("cache.log"));
}

SquidServer::~SquidServer() {
  if (!process_) return;
  process_->signal(SIGTERM);
  if (process_->wait(10) < 0) process_->signal(SIGKILL);
}

std::string SquidServer::access_log() const {
  return read_file(dir_.file("access.log"));
}

std::string SquidServer::cache_log() const {
  return read_file(dir_.file("cache.log"));
}

bool SquidServer::wait_access_log(const std::string& needle, double timeout_s) const {
  return eventually([&] { return contains(access_log(), needle); }, timeout_s);
}

}  // namespace qvtest
