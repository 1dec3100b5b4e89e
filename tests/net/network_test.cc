#include "net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/xml.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "harness.h"
#include "net/socket.h"
#include "net/socket_options.h"
#include "network_fixture.h"

namespace {

using qvtest::dial;
using qvtest::dial6;
using qvtest::loopback;
using NetworkTest = qvtest::NetworkTest;

// ---------------------------------------------------------------- fixtures

// A plain listening socket on 127.0.0.1 with the given backlog; its port is stored in *port.
int plain_listener(int backlog, int* port) {
  // Binding port 0 lets the kernel choose a free port, which getsockname then reads back into
  // *port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int active_slots() {
  int n = 0;
  // Counts the slots of the shared socklist table marked active; tests use it to show that a
  // refused or closed listener leaves no slot taken.
  for (const auto& slot : socklist) n += slot.active;
  return n;
}

int sockopt(int fd, int level, int option) {
  // Starts at -1 so a failed getsockopt shows up as -1 rather than as a plausible option value.
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, option, &value, &len);
  return value;
}

// ---------------------------------------------------------------- listening and accepting

TEST_F(NetworkTest, RefusesListenersThatCannotBeOpenedSafely) {
  int busy_port = 0;
  // Holds a port open so that the "port in use" case below fails at bind.
  int busy = plain_listener(4, &busy_port);
  struct Case {
    const char* what;
    int port;
    const char* address;
  };
  const Case cases[] = {
      // A typo must not silently widen the listener to every interface.
      {"unparsable address", qvtest::free_port(), "127.0.0.l"},
      {"host name instead of an address", qvtest::free_port(), "localhost"},
      {"port 0", 0, "127.0.0.1"},
      {"port above 65535", 70000, "127.0.0.1"},
      {"negative port", -1, "127.0.0.1"},
      {"port in use", busy_port, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    logbuffer_clear(global.logbuffer);
    EXPECT_EQ(net_listen(c.port, c.address), -1) << c.what;
    EXPECT_TRUE(
        logged(std::string("failed to bind to ") + c.address + ":" + std::to_string(c.port)))
        << c.what;
  }
  // None of the refused attempts may keep a slot of the table.
  EXPECT_EQ(active_slots(), 0);
  close(busy);
}

TEST_F(NetworkTest, AtMostTwentyListenersExist) {
  std::vector<int> ports;
  // Slots are handed out in order from an empty table, so the i-th listener gets slot i.
  for (int i = 0; i < NET_LISTEN_SLOTS; ++i) {
    ports.push_back(qvtest::free_port());
    ASSERT_EQ(net_listen(ports.back(), "127.0.0.1"), i);
  }
  int extra = qvtest::free_port();
  EXPECT_EQ(net_listen(extra, "127.0.0.1"), -1);
  EXPECT_TRUE(logged("failed to bind to 127.0.0.1:" + std::to_string(extra)));
  // Dialing the extra port shows that net_listen gave up before opening a socket, not after
  // binding one.
  int fd = dial(extra);
  EXPECT_EQ(fd, -1) << "the refused listener must not have been opened";
  if (fd >= 0) close(fd);

  net_listen_closeall();
  EXPECT_EQ(active_slots(), 0);
  // Closing all listeners must really close their sockets: the first port now refuses a
  // connection.
  int again = dial(ports.front());
  EXPECT_EQ(again, -1) << "closed listeners accept nothing";
  if (again >= 0) close(again);
  EXPECT_EQ(net_listen(ports.front(), "127.0.0.1"), 0) << "freed slots are reused";
}

TEST_F(NetworkTest, TunesListenerFromTheCommandLineOptions) {
  // -b 16384:65536 and -k 600:30:0
  options().send_buffer = 16384;
  options().receive_buffer = 65536;
  options().keepalive_idle = 600;
  options().keepalive_interval = 30;
  options().keepalive_count = 0;
  options().block_size = 1;
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // A fresh socket gives the kernel's default keep-alive count, which a count of 0 must leave
  // unchanged.
  int default_keepcnt = sockopt(probe, IPPROTO_TCP, TCP_KEEPCNT);
  close(probe);

  int slot = net_listen(qvtest::free_port(), "127.0.0.1");
  ASSERT_GE(slot, 0);
  int fd = socklist[slot].fd;
  EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 600);
  EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  // keepalive_count 0 leaves TCP_KEEPCNT at the kernel default, and no "Changed TCP_KEEPCNT" line
  // is logged.
  EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_KEEPCNT), default_keepcnt);
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_TRUE(logged("TCP RCV Buffer size Requested[65536 bytes ]"));
  EXPECT_TRUE(logged("TCP SEND Buffer size Requested[16384 bytes ]"));
  EXPECT_TRUE(logged("Changed TCP_KEEPIDLE to 600 seconds"));
  EXPECT_FALSE(logged("Changed TCP_KEEPCNT"));
  // The block size is the larger of the buffers the socket really has after the change, not a
  // default measured before it.
  EXPECT_EQ(options().block_size,
            std::max(sockopt(fd, SOL_SOCKET, SO_RCVBUF), sockopt(fd, SOL_SOCKET, SO_SNDBUF)));
  EXPECT_TRUE(logged("Memory allocation: per socket R/W: " + std::to_string(options().block_size)));
}

TEST_F(NetworkTest, DefaultBuffersAreLeftToTheKernel) {
  // -b 0:0, the default: nothing is pinned, so the kernel keeps growing the buffers of busy
  // connections, and the block size is what the socket reports.
  options().send_buffer = 0;
  options().receive_buffer = 0;
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // A fresh socket shows the kernel's default buffer sizes before any listener exists.
  int default_rcv = sockopt(probe, SOL_SOCKET, SO_RCVBUF);
  int default_snd = sockopt(probe, SOL_SOCKET, SO_SNDBUF);
  close(probe);

  int slot = net_listen(qvtest::free_port(), "127.0.0.1");
  ASSERT_GE(slot, 0);
  int fd = socklist[slot].fd;
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_RCVBUF), default_rcv);
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_SNDBUF), default_snd);
  EXPECT_FALSE(logged("Buffer size Requested"));
  EXPECT_EQ(options().block_size, std::max(default_rcv, default_snd));
}

// ---------------------------------------------------------------- connecting

TEST_F(NetworkTest, ConnectsToAListeningPort) {
  int port = 0;
  int server = plain_listener(4, &port);
  // The last argument is the time-out; on success the descriptor comes back blocking and
  // close-on-exec, with keep-alive and TCP_NODELAY set, and connect_ok is counted once.
  int fd = net_connect("127.0.0.1", port, 5);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "handed over in blocking mode";
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(events[NetEvent::connect_ok], 1);
  // The handshake completes against the kernel's accept queue, so accept finds the connection
  // net_connect already made; the one-byte write and read show that it carries data.
  int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  char ch = 0;
  EXPECT_EQ(read(peer, &ch, 1), 1);
  close(peer);
  close(fd);
  close(server);
}

TEST_F(NetworkTest, BindsOutgoingConnectionsToTheSourceAddress) {
  int port = 0;
  int server = plain_listener(4, &port);
  int fd = net_connect("127.0.0.1", port, IpAddress::parse("127.0.0.2"), 5);
  ASSERT_GE(fd, 0);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int accepted = accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(accepted, 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.2");
  close(accepted);
  close(fd);
  close(server);
}

TEST_F(NetworkTest, ReportsEachKindOfConnectFailure) {
  // Nothing listens on this port, so a connection to it is expected to be refused.
  int closed_port = qvtest::free_port();
  struct Case {
    const char* host;
    int port;
    int result;
  };
  // Result codes: -1 for arguments rejected before any attempt (null or empty host, port 0 or
  // above 65535), -2 for a refused connection, -3 for a name that does not resolve; every case
  // counts one connect_failed, and only the DNS case counts connect_dns_failed.
  const Case cases[] = {
      {nullptr, 80, -1},
      {"", 80, -1},
      {"127.0.0.1", 0, -1},
      {"127.0.0.1", 70000, -1},
      {"127.0.0.1", closed_port, -2},
      {"no-such-host.invalid", 80, -3},
  };
  for (const auto& c : cases) {
    // events is cleared per case so the counts below belong to this case alone.
    events.clear();
    EXPECT_EQ(net_connect(c.host, c.port, 5), c.result) << (c.host ? c.host : "(null)");
    EXPECT_EQ(events[NetEvent::connect_failed], 1);
    EXPECT_EQ(events[NetEvent::connect_ok], 0);
    EXPECT_EQ(events[NetEvent::connect_dns_failed], c.result == -3 ? 1 : 0);
  }
}

// Connects to the IPv4 loopback listener on `port` until its accept queue is full, so that a
// further connect is left unanswered; the connecting descriptors, for the caller to close.
std::vector<int> fill_accept_queue(int port) {
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so each connect returns at once even when the listener never answers the
    // handshake; the results are not looked at.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  return fillers;
}

TEST_F(NetworkTest, ConnectTimeOutEndsTheAttempt) {
  // A listener whose accept queue is full leaves further connects unanswered.
  int port = 0;
  // Backlog 0 keeps the accept queue as short as the kernel allows, so the fillers can fill it.
  int server = plain_listener(0, &port);
  std::vector<int> fillers = fill_accept_queue(port);
  auto start = std::chrono::steady_clock::now();
  // With a time-out of 1, net_connect returns NET_CONNECT_TIMEOUT instead of waiting out the
  // system's own retries; the 30-second bound only has to tell the two apart.
  EXPECT_EQ(net_connect("127.0.0.1", port, 1), NET_CONNECT_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  // The system would keep retrying for minutes; the time-out ended it instead.
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_TRUE(logged("net_connect: 127.0.0.1 poll[0]"));
  EXPECT_TRUE(logged("net_connect: failed to 127.0.0.1"));
  for (int fd : fillers) close(fd);
  close(server);
}

// ---------------------------------------------------------------- IPv6

// A listening socket on ::1 (IPv6 only) at `port` (0 = any) with the given backlog; its port is
// stored in *port.
int plain_listener6(int backlog, int* port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // *port is read as well as written: 0 asks the kernel for a port, any other value binds that
  // exact port, and -1 comes back if bind or listen fails.
  a.sin6_port = htons(static_cast<uint16_t>(*port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin6_port);
  return fd;
}

// The address the peer of an accepted socket came from.
std::string peer_of(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::optional<IpAddress> a = IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  // An empty string stands for an address that from_sockaddr could not read.
  return a ? a->text() : "";
}

TEST_F(NetworkTest, ConnectsToIpv6Literals) {
  int port = 0;
  int server = plain_listener6(4, &port);
  ASSERT_GE(server, 0);
  // Both the bare and the bracketed form of the literal must be accepted.
  for (const char* host : {"::1", "[::1]"}) {
    // A source of the other family cannot carry the connection and is left out.
    int fd = net_connect(host, port, IpAddress::parse("127.0.0.2"), 5);
    ASSERT_GE(fd, 0) << host;
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(peer_of(peer), "::1");
    close(peer);
    close(fd);
  }
  // One connect_ok for each of the two host forms.
  EXPECT_EQ(events[NetEvent::connect_ok], 2);
  close(server);
}

TEST_F(NetworkTest, FallsBackToTheOtherFamily) {
  // The port is open on ::1 only: 127.0.0.1 refuses it.
  int port = qvtest::free_port();
  int server = plain_listener6(4, &port);
  ASSERT_GE(server, 0);
  const IpAddress v4 = *IpAddress::parse("127.0.0.1");
  const IpAddress v6 = *IpAddress::parse("::1");
  for (const AddressList& order : {AddressList{v4, v6}, AddressList{v6, v4}}) {
    int fd = net_connect_addresses(order, port, std::nullopt, 5, "dual.example");
    ASSERT_GE(fd, 0) << order.front().text() << " first";
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(peer_of(peer), "::1");
    close(peer);
    close(fd);
  }
  close(server);
  // Nothing answers anywhere: one failure, counted once.
  events.clear();
  // With the listener closed both addresses refuse; the result is -2, and the failure is counted
  // and logged once, under the name given as the last argument.
  EXPECT_EQ(net_connect_addresses({v4, v6}, port, std::nullopt, 5, "dual.example"), -2);
  EXPECT_EQ(events[NetEvent::connect_failed], 1);
  EXPECT_TRUE(logged("net_connect: failed to dual.example"));
  // An empty list has nothing to try and yields -1, the code for rejected arguments.
  EXPECT_EQ(net_connect_addresses({}, port, std::nullopt, 5, "none.example"), -1);
}

TEST_F(NetworkTest, AnUnansweredAddressDoesNotHoldBackTheNext) {
  // 127.0.0.1 drops the handshake (its accept queue is full); ::1 answers on the same port.
  int port = 0;
  int full = plain_listener(0, &port);
  std::vector<int> fillers = fill_accept_queue(port);
  // port already holds the number the IPv4 listener got, so the IPv6 listener takes the same
  // number, which works only because it is IPv6-only.
  int server = plain_listener6(4, &port);
  ASSERT_GE(server, 0);
  // With the attempts taken in turn, the first would use up the whole time-out.
  int fd = net_connect_addresses({*IpAddress::parse("127.0.0.1"), *IpAddress::parse("::1")}, port,
                                 std::nullopt, 3, "slow.example");
  ASSERT_GE(fd, 0);
  int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(peer_of(peer), "::1");
  close(peer);
  close(fd);
  for (int f : fillers) close(f);
  close(server);
  close(full);
}

// ---------------------------------------------------------------- name resolution

std::optional<DnsCacheEntry> cached(const char* key) {
  return dnscache_find(key);
}

void age_entry(const char* key, int seconds) {
  std::optional<DnsCacheEntry> entry = dnscache_find(key);
  ASSERT_TRUE(entry.has_value());
  // The entry is stored again with the same addresses and its time moved back, which ages it
  // without a look-up; ASSERT_TRUE inside this helper returns from the helper only, not from the
  // calling test.
  dnscache_store(key, entry->addresses, entry->resolved - seconds);
}

// The addresses of a look-up as the cache writes them, "a,b".
std::string address_of(const AddressList& addresses) {
  std::string text;
  for (const IpAddress& a : addresses) text += (text.empty() ? "" : ",") + a.text();
  return text;
}

// Whether "localhost" came back with the IPv4 loopback among its addresses (a machine's hosts
// file may give ::1 as well).
bool loopback_among(const AddressList& addresses) {
  return std::find(addresses.begin(), addresses.end(), *IpAddress::parse("127.0.0.1")) !=
         addresses.end();
}

TEST_F(NetworkTest, DnsCacheResolvesOnceWithinItsLifetime) {
  EXPECT_TRUE(loopback_among(net_dns("localhost")));
  EXPECT_EQ(events[NetEvent::dns_miss], 1);
  ASSERT_TRUE(cached("localhost").has_value());
  // The cached text equals the resolver's answer joined the way address_of joins it.
  EXPECT_EQ(cached("localhost")->addresses, address_of(resolver_lookup("localhost")));

  // Keys ignore case.
  EXPECT_TRUE(loopback_among(net_dns("LocalHost")));
  EXPECT_EQ(events[NetEvent::dns_hit], 1);

  // The ages add up: 300 seconds here and another 100 below make 400, because the hit in between
  // does not restamp the entry; so the lifetime is at least 300 and under 400 seconds.
  age_entry("localhost", 300);
  EXPECT_TRUE(loopback_among(net_dns("localhost")));
  EXPECT_EQ(events[NetEvent::dns_hit], 2) << "300 seconds old is still fresh";
  EXPECT_EQ(events[NetEvent::dns_miss], 1);

  age_entry("localhost", 100);
  EXPECT_TRUE(loopback_among(net_dns("localhost")));
  EXPECT_EQ(events[NetEvent::dns_miss], 2) << "400 seconds old is resolved again";
  EXPECT_LE(std::time(nullptr) - cached("localhost")->resolved, 2) << "and restamped";
}

TEST_F(NetworkTest, DnsFailuresAreNeverCached) {
  // Each failed look-up goes to the resolver again and counts its own dns_failed, and nothing is
  // stored under the name.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(net_dns("no-such-host.invalid").empty());
  EXPECT_EQ(events[NetEvent::dns_failed], 2) << "every look-up asked again";
  EXPECT_EQ(cached("no-such-host.invalid"), std::nullopt);
  EXPECT_TRUE(logged("DNS: failed: no-such-host.invalid"));
  // resolver_lookup, below the cache, also gives an empty list for the upper-case, fully qualified
  // form of the reserved name and for an empty name.
  EXPECT_TRUE(resolver_lookup("INVALID.").empty());
  EXPECT_TRUE(resolver_lookup("").empty());
}

// Only an answer may count as "no such name": everything else the resolver reports is a
// question left unanswered, which a check acting on absence must not take for one.
TEST(DnsOutcomeTest, ResolverErrorsReadAsAnswerOrNoAnswer) {
  const struct {
    int error;
    DnsOutcome outcome;
  } cases[] = {
      {0, DnsOutcome::found},
      {EAI_NONAME, DnsOutcome::no_such_name},
      {EAI_NODATA, DnsOutcome::no_such_name},
      {EAI_ADDRFAMILY, DnsOutcome::no_such_name},
      {EAI_AGAIN, DnsOutcome::no_answer},
      {EAI_FAIL, DnsOutcome::no_answer},
      {EAI_SYSTEM, DnsOutcome::no_answer},
      {EAI_MEMORY, DnsOutcome::no_answer},
  };
  // gai_strerror names the error in the failure message of a case that does not match.
  for (const auto& c : cases)
    EXPECT_EQ(dns_outcome_of(c.error), c.outcome) << gai_strerror(c.error);
}

TEST_F(NetworkTest, LookupsTellAMissingNameFromAnAddress) {
  const struct {
    const char* host;
    DnsOutcome outcome;
  } cases[] = {
      {"localhost", DnsOutcome::found},
      {"10.1.2.3", DnsOutcome::found},
      {"[::1]", DnsOutcome::found},
      {"no-such-host.invalid", DnsOutcome::no_such_name},
      {"300.1.2.3", DnsOutcome::no_such_name},
      {"", DnsOutcome::no_such_name},
  };
  for (const auto& c : cases) {
    const DnsResult result = net_dns_lookup(c.host);
    EXPECT_EQ(result.outcome, c.outcome) << c.host;
    EXPECT_EQ(result.addresses.empty(), c.outcome != DnsOutcome::found) << c.host;
    EXPECT_EQ(net_dns(c.host), result.addresses) << c.host;
  }
}

TEST_F(NetworkTest, AddressLiteralsBypassTheCache) {
  // Literals are parsed, not resolved: no event is counted, no cache entry is made, and the text
  // comes back normalized, e.g. "[2001:DB8:0::1]" as "2001:db8::1" with brackets dropped, letters
  // lowered and the zero group folded.
  EXPECT_EQ(address_of(net_dns("10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(cached("10.1.2.3"), std::nullopt);
  EXPECT_TRUE(net_dns("300.1.2.3").empty());
  EXPECT_EQ(address_of(net_dns("::1")), "::1");
  EXPECT_EQ(address_of(net_dns("[2001:DB8:0::1]")), "2001:db8::1");
  EXPECT_EQ(cached("[2001:db8::1]"), std::nullopt);
  EXPECT_TRUE(events.empty());
  // Purging a literal finds nothing to remove, so no "purged dns" line may appear.
  logbuffer_clear(global.logbuffer);
  net_dns_purge("10.1.2.3");
  net_dns_purge("[::1]");
  EXPECT_FALSE(logged("purged dns"));
}

TEST_F(NetworkTest, FailedConnectionForgetsTheName) {
  net_dns("localhost");
  ASSERT_NE(cached("localhost"), std::nullopt);
  // Nothing answers on the port, so the connection is refused (-2) and net_connect purges the
  // name; the next net_dns must miss and resolve again.
  EXPECT_EQ(net_connect("localhost", qvtest::free_port(), 5), -2);
  EXPECT_EQ(cached("localhost"), std::nullopt);
  EXPECT_TRUE(logged("purged dns: localhost"));
  events.clear();
  net_dns("localhost");
  EXPECT_EQ(events[NetEvent::dns_miss], 1);
}

TEST_F(NetworkTest, TheCacheHoldsBothFamiliesOfAName) {
  // The cached text may mix families, and the look-up finds it despite the different case,
  // counting a hit.
  dnscache_store("dual.example", "127.0.0.1,::1", std::time(nullptr));
  EXPECT_EQ(address_of(net_dns("Dual.Example")), "127.0.0.1,::1");
  EXPECT_EQ(events[NetEvent::dns_hit], 1);
  // A connection to the name uses the cached addresses: ::1 takes it when 127.0.0.1 refuses.
  int port = qvtest::free_port();
  int server = plain_listener6(4, &port);
  ASSERT_GE(server, 0);
  int fd = net_connect("dual.example", port, 5);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_NE(cached("dual.example"), std::nullopt) << "a connection that succeeded keeps the name";
  close(server);
}

TEST_F(NetworkTest, CleaningRemovesOnlyExpiredEntries) {
  net_dns("localhost");
  // A second name, stored as the resolver would have.
  dnscache_store("old.example", "127.0.0.9", std::time(nullptr) - 400);
  dnscache_clean(nullptr);
  EXPECT_NE(cached("localhost"), std::nullopt);
  EXPECT_EQ(cached("old.example"), std::nullopt);
}

TEST_F(NetworkTest, ResolvesInManyThreadsAtOnce) {
  std::vector<std::thread> workers;
  std::atomic<int> resolved{0};
  // Eight threads make 50 look-ups each, 400 in all, and each purges the name at k = 0, 10, 20, 30
  // and 40, so look-ups meet a cache being emptied by other threads; every one must still return
  // the loopback address.
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        if (loopback_among(net_dns("localhost"))) ++resolved;
        if (k % 10 == 0) net_dns_purge("localhost");
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(resolved.load(), 400);
}

// ---------------------------------------------------------------- the network section

class NetworkSectionTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    std::string why;
    // etc/section.xml is loaded before any section is built; the call must return 1, and why
    // carries the reason shown on failure.
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &why), 1) << why;
    section_ = std::make_unique<NetworkSection>();
  }
  void TearDown() override {
    // The section is destroyed before the base fixture's teardown runs.
    section_.reset();
    NetworkTest::TearDown();
  }
  void load(const std::string& body) {
    pugi::xml_document doc;
    // The body is wrapped in the root and network elements, so callers pass only the entries.
    std::string xml = "<quorvelin><network>" + body + "</network></quorvelin>";
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    section_->load(&doc, 1);
  }
  static std::string listen(bool enabled, int port, const std::string& address) {
    return "<listen><enabled>" + std::string(enabled ? "true" : "false") +
           "</enabled><comment/><port>" + std::to_string(port) + "</port><address>" + address +
           "</address></listen>";
  }
  static std::string interface(const std::string& groups, const std::string& profiles,
                               const std::string& address, bool enabled = true) {
    return "<interface><enabled>" + std::string(enabled ? "true" : "false") +
           "</enabled><comment/><groups>" + groups + "</groups><profiles>" + profiles +
           "</profiles><address>" + address + "</address></interface>";
  }

  std::unique_ptr<NetworkSection> section_;
};

TEST_F(NetworkSectionTest, StartsEnabledListenersWithAPort) {
  int on = qvtest::free_port();
  int off = qvtest::free_port();
  // Of the three entries only the enabled one with a valid port is started: it takes slot 0, the
  // disabled port refuses a dial, and the entry with port -1 opens nothing.
  load(listen(true, on, "127.0.0.1") + listen(false, off, "127.0.0.1") +
       listen(true, -1, "127.0.0.1"));
  ASSERT_EQ(section_->listens_get().size(), 3u);
  EXPECT_EQ(section_->check(), 1);
  EXPECT_EQ(active_slots(), 1);
  EXPECT_EQ(socklist[0].port, on);
  int fd = dial(off);
  EXPECT_EQ(fd, -1);
  if (fd >= 0) close(fd);
}

TEST_F(NetworkSectionTest, ChoosesTheOutgoingAddressByGroupsAndProfiles) {
  load(interface("", "", "127.0.0.9", false) + interface("CN=Staff", "", "127.0.0.2") +
       interface("", "backup", "not-an-address") + interface("", "!guest", "127.0.0.3"));
  EXPECT_TRUE(logged("outgoing address not-an-address is not an IP address"));
  struct Case {
    std::vector<std::string> groups;
    std::vector<std::string> profiles;
    const char* expected;
  };
  const Case cases[] = {
      {{"CN=Staff"}, {}, "127.0.0.2"},
      {{}, {"backup"}, "0.0.0.0"},  // its address does not parse: any local address
      {{}, {"web"}, "127.0.0.3"},
      {{}, {"guest"}, "0.0.0.0"},  // no rule applies
      {{}, {}, "0.0.0.0"},         // a negated selector needs something to look at
  };
  for (const auto& c : cases) {
    StringList groups, profiles;
    for (const auto& g : c.groups) groups.push_back(g);
    for (const auto& p : c.profiles) profiles.push_back(p);
    std::optional<IpAddress> chosen = section_->interface_select(Selectors{groups, profiles});
    EXPECT_EQ(chosen ? chosen->text() : "0.0.0.0", c.expected);
  }
}

TEST_F(NetworkSectionTest, SampleConfigurationListensOnLoopback) {
  pugi::xml_document doc;
  ASSERT_TRUE(qvtest::sample_config_load(doc));
  section_->load(&doc, 1);
  auto listens = section_->listens_get();
  ASSERT_EQ(listens.size(), 1u);
  EXPECT_TRUE(listens.front().enabled);
  EXPECT_EQ(listens.front().port, 3128);
  EXPECT_EQ(listens.front().address, "127.0.0.1");
}

}  // namespace
