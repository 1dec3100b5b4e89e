// The system's own DNS server for integration tests: dnsmasq (the binary alone, no service),
// started by the test with a configuration of its own in the test's temporary directory,
// listening on a loopback address at port 53 (the port a resolv.conf names, as
// private_resolver_launcher needs), answering only the records the test gives it, and logging
// every query it gets, which the tests read to tell whether the daemon asked. Stopped by its
// PID. No shared state: each object belongs to the test thread that made it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace qvtest {

struct DnsmasqRecords {
  // (name, IPv4 address): an A record for exactly that name.
  std::vector<std::pair<std::string, std::string>> hosts;
  // (name, exchange, preference): an MX record of the name.
  struct Mx {
    std::string name;
    std::string exchange;
    int preference;
  };
  std::vector<Mx> mx;
  // Zones answered from these records alone: a name under them that is not listed gets
  // NXDOMAIN (without one, dnsmasq has nowhere to ask and refuses the query).
  std::vector<std::string> local_zones;
  // (zone, server as "address#port"): queries under the zone are passed to that server, which
  // lets a test give a zone a server that fails.
  std::vector<std::pair<std::string, std::string>> forwarded;
};

class DnsmasqServer {
 public:
  // Starts dnsmasq on address:53 with the records and waits (with a deadline) until it
  // answers; ready() tells whether it did.
  DnsmasqServer(const TempDir& dir, const std::string& address, const DnsmasqRecords& records);
  ~DnsmasqServer();
  DnsmasqServer(const DnsmasqServer&) = delete;
  DnsmasqServer& operator=(const DnsmasqServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  // The queries logged so far for `name` of `type` ("A", "MX"), compared without case.
  int queries(const std::string& type, const std::string& name) const;
  // Asks the server itself for the A record of `name` (a query the log then shows); the
  // answer's first address, "" for none.
  std::string resolve(const std::string& name) const;
  // The raw answer message to an MX query for `name` (empty when none came in time).
  std::string mx_answer(const std::string& name) const;

 private:
  std::string query(const std::string& name, int type) const;

  std::string address_;
  std::string log_path_;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

}  // namespace qvtest
