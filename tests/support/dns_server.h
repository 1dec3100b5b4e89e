// A small authoritative DNS server for integration tests: UDP on a loopback address of the
// test's choosing (port 53, so that a resolv.conf can name it), A and AAAA records from a table,
// and names that answer SERVFAIL for their first lookups, as a flaky resolver path does. It counts
// the A queries per name. The daemon reaches it through private_resolver_launcher, which runs
// the daemon with its own /etc/resolv.conf in a private mount namespace, so no other program on
// the machine sees it. `mutex_` guards the records and the counters.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace qvtest {

class DnsServer {
 public:
  // Listens on address:53; ready() tells whether it could (root is needed for port 53).
  explicit DnsServer(std::string address = "127.53.53.53");
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  bool ready() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }
  // `name` (any case, without the final dot) answers with `address`: an A record for an IPv4
  // address, an AAAA record for an IPv6 one; a name added again gets the further address too.
  // Its first `failures` A queries are answered SERVFAIL instead. A name asked for the family
  // it has no address of answers with no record (NODATA); names not in the table get NXDOMAIN.
  void add(const std::string& name, const std::string& address, int failures = 0);
  // A queries seen for `name` so far.
  int queries(const std::string& name);

 private:
  struct Record {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    int failures = 0;
    int queries = 0;
  };
  void serve();
  std::string answer(const std::string& query);

  std::string address_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::map<std::string, Record> records_;
  std::thread thread_;
};

// The command-line prefix that runs a program in a private mount namespace whose
// /etc/resolv.conf names only `nameserver` (one attempt, a short time-out): the program's name
// lookups go to the test's DNS server while the rest of the machine keeps its own. The file is
// written into `dir`.
std::vector<std::string> private_resolver_launcher(const TempDir& dir,
                                                   const std::string& nameserver);

}  // namespace qvtest
