#include "upstream/forward_section.h"

#include <random>

#include "config/field_table.h"
#include "config/general.h"
#include "core/log.h"
#include "http/connection.h"

ForwardSection* forward_section = nullptr;

namespace {

const FieldTable<ForwardSection::Rules> kGlobalFields{
    {"enabled", Field::BOOL, &ForwardSection::Rules::enabled},
    {"carp", Field::BOOL, &ForwardSection::Rules::carp},
    {"carp_modulus", kFieldNumber, &ForwardSection::Rules::carp_modulus},
};

const FieldTable<Forward> kRuleFields{
    {"enabled", Field::BOOL, &Forward::enabled},
    {"comment", Field::STRING, &Forward::comment},
    {"groups", Field::STRING_LIST, &Forward::groups},
    {"profiles", Field::STRING_LIST, &Forward::profiles},
    {"host", Field::STRING, &Forward::host},
    {"user", Field::STRING, &Forward::user},
    {"password", Field::STRING, &Forward::password},
    {"domain", Field::STRING, &Forward::domain},
    {"port", Field::INT, &Forward::port},
    {"icp_role", Field::STRING_SELECT_ONE, &Forward::icp_role},
    {"icp_port", Field::INT, &Forward::icp_port},
    {"type", Field::STRING_SELECT_ONE, &Forward::type},
    {"protocols", Field::STRING_SELECT_MANY, &Forward::protocols},
};

constexpr int kDefaultParentPort = 3128;
constexpr int kDefaultTunnelPort = 443;

unsigned pick_random(unsigned count) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>(0, count - 1)(generator);
}

int peer_code(const ProxyCandidate& chosen, bool carp) {
  if (carp) return PEER_CARP;
  switch (chosen.rule->icp_role) {
    case IcpRole::parent:
      return chosen.icp_reply == 2 ? PEER_PARENT_HIT : PEER_FIRST_PARENT_MISS;
    case IcpRole::sibling:
      return PEER_SIBLING_HIT;
    default:
      return PEER_DEFAULT_PARENT;
  }
}

std::string request_peer_url(const CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  return peer_url(h->protocol, h->host, h->port, h->file);
}

// The parent's credentials belong to the rule chosen for this request alone: a kept-alive
// client's next request may go to another parent, which must never see them.
void parent_credentials_forget(CONNECTION_T* c) {
  c->forward_user.reset();
  c->forward_password.reset();
  c->forward_domain.clear();
}

}  // namespace

// ---------------------------------------------------------------- Forward --

Forward::Forward(const FieldVector& fields) {
  kRuleFields.fill(*this, fields);
}

int Forward::port_effective() const {
  if (port > 0) return port;
  return type == ParentKind::connect ? kDefaultTunnelPort : kDefaultParentPort;
}

std::string Forward::peer_key() const {
  return host + ":" + std::to_string(icp_port);
}

// --------------------------------------------------------- ForwardSection --

ForwardSection::ForwardSection() : Section("forward", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("forward", kRuleFields);
}

void ForwardSection::update() {
  Rules rules;
  kGlobalFields.fill(rules, global_fields);
  for (const Item& item : subsection_get("forward")->items)
    rules.forwards.emplace_back(item.fields);
  rules_.publish(std::move(rules));
}

time_t ForwardSection::get_status(const Forward& rule) {
  MutexLock lock(status_mutex_);
  auto it = down_since_.find(rule.peer_key());
  if (it == down_since_.end()) return 0;
  if (time(nullptr) - it->second >= kIcpSilentSeconds) {
    down_since_.erase(it);
    return 0;
  }
  return it->second;
}

void ForwardSection::set_status(const Forward& rule, bool down) {
  if (down) {
    set_status_since(rule, time(nullptr));
    return;
  }
  MutexLock lock(status_mutex_);
  down_since_.erase(rule.peer_key());
}

void ForwardSection::set_status_since(const Forward& rule, time_t since) {
  MutexLock lock(status_mutex_);
  down_since_[rule.peer_key()] = since;
}

void ForwardSection::peer_select_carp(CONNECTION_T* c, const Rules& rules,
                                      std::vector<ProxyCandidate>& candidates) {
  carp_priorities(candidates, request_peer_url(c), rules.carp_modulus);
}

const Forward* ForwardSection::proxy_select(CONNECTION_T* c, const Rules& rules,
                                            std::vector<ProxyCandidate>& candidates) {
  // A tunnel's bytes are not an object a peer could hold.
  if (c->header->type != HEADER_CONNECT) {
    if (rules.carp)
      peer_select_carp(c, rules, candidates);
    else
      peer_select_icp(c, candidates);
  }
  const uint32_t own_hash =
      rules.carp ? carp_hash(request_peer_url(c), proxy_hostname(), rules.carp_modulus) : 0;
  const int chosen = candidate_choose(candidates, rules.carp, own_hash, pick_random);
  if (chosen < 0) return nullptr;
  // The member that owns the URL keeps it; a copy here would only duplicate it.
  if (rules.carp) c->flags |= CONN_NOSTORE;
  const ProxyCandidate& winner = candidates[static_cast<size_t>(chosen)];
  putlog(LOG_DEBUG | LOG_FORWARDING, "[IP:%s] highest peer priority: %u", client_ip(c),
         winner.priority);
  c->log.set_peercode(peer_code(winner, rules.carp));
  return winner.rule;
}

int ForwardSection::forward_do(CONNECTION_T* c) {
  parent_credentials_forget(c);
  if (c->header == nullptr || (c->bypass & BYPASS_FORWARD)) return 0;
  const Rules& rules = this->rules();
  if (!rules.enabled || rules.forwards.empty()) return 0;
  const HEADER* h = c->header.get();
  ForwardRequest request{.connect = h->type == HEADER_CONNECT,
                         .scheme = h->protocol,
                         .https = (c->flags & CONN_HTTPS) != 0,
                         .revalidate = (c->flags & CONN_REVALIDATE) != 0,
                         .groups = &c->groups,
                         .profiles = &c->profiles};
  std::vector<ProxyCandidate> candidates =
      forward_candidates(rules.forwards, request, proxy_hostname());
  if (candidates.empty()) return 0;
  const Forward* rule = proxy_select(c, rules, candidates);
  if (rule == nullptr) return 0;
  c->forward_type = static_cast<int>(rule->type);
  c->forward_host = rule->host;
  c->forward_port = rule->port_effective();
  if (!rule->user.empty()) c->forward_user = rule->user;
  if (!rule->password.empty()) c->forward_password = rule->password;
  if (!rule->domain.empty()) c->forward_domain = rule->domain;
  putlog(LOG_FORWARDING, "[IP:%s] proxy %s:%d", client_ip(c), c->forward_host.c_str(),
         c->forward_port);
  return 0;
}

void forward_choose(CONNECTION_T* c) {
  if (forward_section != nullptr) forward_section->forward_do(c);
}
