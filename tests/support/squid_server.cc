#include "squid_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qvtest {

namespace {

constexpr const char* kSquid = "/usr/sbin/squid";

std::string configuration(const TempDir& dir, int http_port, int icp_port,
                          const std::string& extra) {
  const std::string d = dir.path();
  return "http_port 127.0.0.1:" + std::to_string(http_port) + "\n" + "icp_port " +
         std::to_string(icp_port) + "\n" + "pid_filename " + d + "/squid.pid\n" +
         "access_log stdio:" + d + "/access.log\n" + "cache_log " + d + "/cache.log\n" +
         "coredump_dir " + d + "\n" +
         "cache_store_log none\n"
         "cache_mem 8 MB\n"
         "acl all src all\n"
         "http_access allow all\n"
         "icp_access allow all\n"
         // Nothing but what the test asks for: no helper processes, no digests fetched from the
         // peers behind the test's back, and a stop that does not wait for clients.
         "pinger_enable off\n"
         // Peers are asked however fast the origin answers: a loopback origin is always fast.
         "minimum_direct_rtt 0\n"
         "digest_generation off\n"
         "shutdown_lifetime 0 seconds\n" +
         extra + "\n";
}

}  // namespace

SquidServer::SquidServer(const std::string& extra) {
  if (access(kSquid, X_OK) != 0) {
    error_ =
        std::string(kSquid) + " is missing: install the squid package (scripts/deps.sh --test)";
    return;
  }
  // Started as root, it works as the unprivileged user of its package: that user writes the
  // logs and the pid file into the test's directory.
  chmod(dir_.path().c_str(), 0777);
  http_port_ = free_port();
  icp_port_ = free_port();
  const std::string conf =
      dir_.write("squid.conf", configuration(dir_, http_port_, icp_port_, extra));
  process_ = std::make_unique<Process>(std::vector<std::string>{kSquid, "-N", "-f", conf},
                                       dir_.file("squid.out"));
  ready_ = eventually([&] { return accepts_connections(http_port_); }, 20.0);
  if (!ready_)
    error_ = "squid did not start on port " + std::to_string(http_port_) + ":\n" +
             read_file(dir_.file("squid.out")) + read_file(dir_.file("cache.log"));
}

SquidServer::~SquidServer() {
  if (!process_) return;
  process_->signal(SIGTERM);
  if (process_->wait(10) < 0) {
    process_->signal(SIGKILL);
    process_->wait(5);
  }
}

}  // namespace qvtest
