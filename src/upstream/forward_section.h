// The `forward` section: the rules that send requests through parent proxies, and the choice
// of one of them for a request (by the rules' order and selectors, then by ICP answers or by
// CARP hashing). The rules are published whole (Published) and read by the request path
// without the section lock; the times at which peers were found silent live beside them under
// their own mutex (status_mutex_), so that marking a peer down never waits for a reload.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"
#include "core/thread_safety.h"

struct CONNECTION_T;

// What the peer's ICP answer means for the choice.
enum class IcpRole : int { none = 0, parent = 1, sibling = 2 };

// The rule's `type`: the forward_type the connection gets (http/connection.h FORWARD_*).
enum class ParentKind : int { http = 0, socks4 = 1, socks5 = 2, connect = 3 };

// Bits of the rule's `protocols`.
enum : unsigned {
  FORWARD_PROTOCOL_HTTP = 0x1,
  FORWARD_PROTOCOL_FTP = 0x2,
  FORWARD_PROTOCOL_CONNECT = 0x4,
};

// The opcode a candidate holds until its peer answers.
constexpr int kIcpNoReply = 255;
// How long a peer that did not answer ICP is left out.
constexpr time_t kIcpSilentSeconds = 30;

// One forwarding rule, from one item of the `forward` subsection.
class Forward {
 public:
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string host;  // empty: the requests the rule matches go directly
  std::string user;
  std::string password;
  std::string domain;
  int port = -1;  // -1: 443 for CONNECT tunnels, else 3128
  IcpRole icp_role = IcpRole::none;
  int icp_port = 0;
  ParentKind type = ParentKind::http;
  unsigned protocols = 0;

  Forward() = default;
  explicit Forward(const FieldVector& fields);
  // The port the parent is reached on.
  int port_effective() const;
  // Where the peer's status is kept: one peer may stand in several rules.
  std::string peer_key() const;
};

// One rule that may take the request, with what the choice learnt about it.
struct ProxyCandidate {
  const Forward* rule = nullptr;
  unsigned priority = 0;
  uint32_t icp_number = 0;      // the number of the query sent to it
  int icp_reply = kIcpNoReply;  // opcode of its answer
  bool queried = false;         // a query went out to it
};

// What the rules need to know of a request.
struct ForwardRequest {
  bool connect = false;     // a CONNECT request
  std::string_view scheme;  // the URL's scheme, any case
  bool https = false;       // an https resource (the connection's CONN_HTTPS)
  bool revalidate = false;  // a cached copy is being checked (CONN_REVALIDATE)
  const StringList* groups = nullptr;
  const StringList* profiles = nullptr;
};

// The CARP member hash of `url` for a member named `member`; with `modulus` not 0 the result is
// taken modulo it. Characters count as signed bytes, as the published algorithm reads them.
uint32_t carp_hash(std::string_view url, std::string_view member, uint32_t modulus = 0);

// The rules in order that may take `request`: a rule naming `own_name` is skipped, an enabled
// matching rule without a host ends the list.
std::vector<ProxyCandidate> forward_candidates(const std::list<Forward>& rules,
                                               const ForwardRequest& request,
                                               std::string_view own_name);

// The priorities that the ICP answers give: a sibling's HIT 1000, a parent's HIT 100 and MISS 10,
// anything else 0 (a candidate without ICP role is left as it is).
void icp_priorities(std::vector<ProxyCandidate>& candidates);

// The priorities of CARP: each candidate's hash of `url` with its host.
void carp_priorities(std::vector<ProxyCandidate>& candidates, std::string_view url,
                     uint32_t modulus);

// The candidate to take after the priorities were set, or -1 to go directly: without CARP, the
// candidates without ICP role get 1 first and a top of 0 goes directly; with CARP, a top not
// above `own_hash` goes directly. Ties are broken by `pick` (given the number of tied
// candidates, it returns one index below it).
int candidate_choose(std::vector<ProxyCandidate>& candidates, bool carp, uint32_t own_hash,
                     unsigned (*pick)(unsigned count));

// The URL a request is named by towards peers: scheme, host and path, with the port only when
// it is not the scheme's own. Both ICP queries and CARP hashing use it, so that every member of
// a hierarchy names one object alike.
std::string peer_url(std::string_view scheme, std::string_view host, int port,
                     std::string_view file);

class ForwardSection : public Section {
 public:
  struct Rules {
    bool enabled = false;
    bool carp = false;
    uint32_t carp_modulus = 0;
    std::list<Forward> forwards;
  };

  ForwardSection();
  void update() override REQUIRES(this);

  // Chooses how the request leaves and writes it into the connection (forward_type, host,
  // port and the parent's credentials). Returns 0. The caller has set forward_type to direct.
  int forward_do(CONNECTION_T* connection);
  // The rule the request goes through, null for directly.
  const Forward* proxy_select(CONNECTION_T* connection, const Rules& rules,
                              std::vector<ProxyCandidate>& candidates);
  void peer_select_icp(CONNECTION_T* connection, std::vector<ProxyCandidate>& candidates);
  void peer_select_carp(CONNECTION_T* connection, const Rules& rules,
                        std::vector<ProxyCandidate>& candidates);

  // When the rule's peer was found silent (0: up). A status older than the silent period is
  // cleared on reading.
  time_t get_status(const Forward& rule);
  // Marks the peer down from now, or up again.
  void set_status(const Forward& rule, bool down);
  // Marks the peer down from `since` on (a status carried over, or a test's past).
  void set_status_since(const Forward& rule, time_t since);

  // The rules in force, as this thread last read them.
  const Rules& rules() { return rules_.current(*this); }

 private:
  Published<Rules> rules_;
  Mutex status_mutex_;
  std::map<std::string, time_t> down_since_ GUARDED_BY(status_mutex_);
};

extern ForwardSection* forward_section;

// The Phase::forward handler.
void forward_choose(CONNECTION_T* connection);
