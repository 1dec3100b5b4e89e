// Listening sockets (`socklist`), accepting client connections, opening
// outgoing TCP connections, the process-wide DNS cache, and the `network` configuration section
// (where to listen, which local address outgoing connections use for whom).
// Locks: socklist_lock guards the listening table (socklist); the DNS cache (dns_cache.h) locks
// itself and is never locked during a resolver call; the section's read/write lock guards
// its Listen and Interface records.
// Main registers the stop step that closes the listeners and the DNS cache's periodic cleaning;
// the HTTP layer's pools plug into the descriptor relief points.
#pragma once

#include <netinet/in.h>

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "config/section.h"
#include "config/values.h"
#include "core/extension_point.h"
#include "core/thread_safety.h"
#include "net/dns_cache.h"

// ---------------------------------------------------------------- listening

constexpr int NET_LISTEN_SLOTS = 20;
// Backlog used when the system's limit cannot be read.
constexpr int NET_DEFAULT_SOMAXCONN = 25;
// How long the kernel holds back a new connection that has not sent anything yet; after that
// it is accepted anyway and waits for its first bytes in the client pool.
constexpr int NET_LISTEN_DEFER_SECONDS = 1;

struct SOCKLIST {
  int active = 0;  // 1 = in use
  int fd = -1;
  int port = 0;
  char* address = nullptr;  // owned; null = all addresses
};
// Listeners are opened at start-up, polled by the main loop and closed by the signal thread.
extern Mutex socklist_lock;
extern SOCKLIST socklist[NET_LISTEN_SLOTS] GUARDED_BY(socklist_lock);

// Marks every slot free (start-up, before any listener exists).
void net_init() EXCLUDES(socklist_lock);
// Opens and tunes one listening socket on the address (IPv4, or IPv6 with or without brackets;
// null or empty = all IPv4 addresses) and port; returns its slot, or -1 after logging "failed to
// bind to %s:%d". An address that is given but does not parse is a failure, never "all
// addresses". An IPv6 listener takes IPv6 clients only ("::" too), so that it can sit beside an
// IPv4 listener on the same port.
int net_listen(int port, const char* address) EXCLUDES(socklist_lock);
// Closes every listener and frees its slot; a thread waiting in net_accept is woken.
void net_listen_closeall() EXCLUDES(socklist_lock);
// A client just accepted: its socket (non-blocking, close-on-exec), the listening port it came
// in on, and the peer's and our own address as text ("::1"; an IPv4 client that reached an
// IPv6 socket as ::ffff:a.b.c.d is written a.b.c.d, as every rule and log knows it).
struct NetAccepted {
  int fd = -1;
  int port = 0;
  std::string peer;
  std::string local;
};
// Waits up to timeout seconds (-1 = no limit) for a client on any listener; nothing when none
// came (or the accept failed, logged). The connection record is built from it by the HTTP layer
// (connection_accept).
std::optional<NetAccepted> net_accept(int timeout) EXCLUDES(socklist_lock);
// Counts a client connection's close and logs it.
void net_client_closed(const char* ip, int requests);

// ---------------------------------------------------------------- connecting

// net_connect's result when the server did not answer within the time-out.
constexpr int NET_CONNECT_TIMEOUT = -5;
// How long one connection attempt has to itself before the next address is tried beside it
// (the addresses of a name that answers on one family only are not waited on in turn).
constexpr int NET_ATTEMPT_DELAY_MS = 250;

// Every address of a name, in the order the resolver gave them.
using AddressList = std::vector<IpAddress>;

// Opens a TCP connection to host:port from the local address source (none = any), waiting
// at most timeout seconds for it to be established (-1 = until the system gives up). Returns
// the descriptor in blocking mode, or -1 (no host or port), -2 (socket or connect failure:
// refused, unreachable), -3 (name not resolvable), NET_CONNECT_TIMEOUT. Every failure drops
// host from the DNS cache.
int net_connect(const char* host, int port, const std::optional<IpAddress>& source, int timeout);
int net_connect(const char* host, int port, int timeout);
int net_connect(const char* host, int port);
// The same to addresses already resolved (`label` names them in the log). The families take
// turns, starting with the first address's; an attempt that has not succeeded within
// NET_ATTEMPT_DELAY_MS gets the next address raced beside it, a failed one is followed at once,
// and the first established connection wins. The source is bound only to attempts of its own
// family. Nothing is purged from the DNS cache.
int net_connect_addresses(const AddressList& addresses, int port,
                          const std::optional<IpAddress>& source, int timeout, const char* label);

// ---------------------------------------------------------------- name resolution

constexpr int DNS_KEY_MAX = 511;  // characters of a name used as key

// What one lookup came to. A check that acts on a name's absence (a blacklist says "not
// listed" by not answering with an address) must tell that apart from a lookup that got no
// answer at all, which proves nothing.
enum class DnsOutcome {
  found,         // the addresses are the name's
  no_such_name,  // the answer was that the name does not exist or has no address
  no_answer,     // no usable answer: the server failed, refused, timed out or was unreachable
};
struct DnsResult {
  DnsOutcome outcome = DnsOutcome::no_answer;
  AddressList addresses;  // empty unless found
};
// How a getaddrinfo error reads as an outcome (0 is found).
DnsOutcome dns_outcome_of(int getaddrinfo_error);

// The system resolver (reentrant), IPv4 and IPv6 addresses of the name, duplicates dropped.
// Names under the reserved "invalid" top-level domain, and empty names, are no_such_name at
// once, without a query.
DnsResult resolver_query(const char* host);
// The same, addresses only: empty when the name does not resolve, whatever the reason.
AddressList resolver_lookup(const char* host);
// Resolves through the cache: address literals (IPv6 with or without brackets) directly,
// cached names for DNS_CACHE_TTL seconds, others through resolver_query. An entry holds every
// address of both families, written "a,b,c". Neither kind of failure is cached: a name that
// did not exist may be registered the next minute, and a server that did not answer may the
// next time, so both are asked again.
DnsResult net_dns_lookup(const char* host);
// The same, addresses only: empty on failure, whatever the reason.
AddressList net_dns(const char* host);
// Drops host from the cache (null, empty and address literals are ignored).
void net_dns_purge(const char* host);

// ---------------------------------------------------------------- counters

// What this unit counts, told to net_events (below); the statistics groups and
// the performance log map each event to their counters.
enum class NetEvent {
  connect_ok,          // statistics network/"successful connections", performance new connection
  connect_failed,      // statistics network/"failed connections", performance failed connection
  connect_dns_failed,  // statistics network/"DNS failures"
  dns_hit,             // statistics "DNS cache"/"hit", performance DNS hit
  dns_miss,            // statistics "DNS cache"/"miss", performance DNS miss
  dns_failed,          // performance DNS failure
  connection_closed,   // performance connections closed
};
extern ExtensionPoint<void(NetEvent event)> net_events;

// ---------------------------------------------------------------- the network section

// Where to listen: one item of the section's first subsection.
class Listen {
 public:
  bool enabled = false;
  std::string comment;
  int port = -1;        // -1 = none
  std::string address;  // empty = all addresses

  explicit Listen(const FieldVector& fields);
};

// Which local address outgoing connections use for whom: one item of the second subsection.
class Interface {
 public:
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string address;
  std::optional<IpAddress> source;  // address parsed once; none when empty or unparsable

  explicit Interface(const FieldVector& fields);
};

class NetworkSection : public Section {
 public:
  NetworkSection();
  void update() override REQUIRES(this);

  // Starts a listener for every enabled Listen record whose port is not -1; returns how many
  // started.
  int check();
  // The local address of the first enabled Interface record whose selectors accept the
  // connection's groups and profiles; none (any local address) when none applies.
  std::optional<IpAddress> interface_select(Selectors request);

  // Copies of the records, for the status pages and tests.
  std::list<Listen> listens_get();
  std::list<Interface> interfaces_get();

 private:
  std::list<Listen> listens_ GUARDED_BY(this);
  std::list<Interface> interfaces_ GUARDED_BY(this);
};

extern NetworkSection* network_section;
