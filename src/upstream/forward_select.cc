// The pure part of choosing a parent: which rules may take a request, what ICP answers and
// CARP hashes make of them, and which one wins. No lock: everything here works on what the
// caller hands over.
#include <strings.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/url.h"
#include "config/values.h"
#include "upstream/forward_section.h"

namespace {

constexpr uint32_t kCarpMultiplier = 0x62531966;  // x + x * 0x62531965 written as one product

uint32_t carp_text_hash(std::string_view text) {
  uint32_t h = 0;
  for (char ch : text) {
    // Signed bytes: a URL byte above 0x7f counts negative, as the published algorithm's char.
    const auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch)));
    h += std::rotl(h, 19) + c;
  }
  return h;
}

bool scheme_is(std::string_view scheme, const char* name) {
  return scheme.size() == std::strlen(name) && strncasecmp(scheme.data(), name, scheme.size()) == 0;
}

// Whether the rule's protocol bits admit the request; schemes without a bit pass.
bool protocol_admits(const Forward& rule, const ForwardRequest& request) {
  if (request.connect) return (rule.protocols & FORWARD_PROTOCOL_CONNECT) != 0;
  if (scheme_is(request.scheme, "http")) return (rule.protocols & FORWARD_PROTOCOL_HTTP) != 0;
  if (scheme_is(request.scheme, "ftp")) return (rule.protocols & FORWARD_PROTOCOL_FTP) != 0;
  return true;
}

bool selectors_admit(const Forward& rule, const ForwardRequest& request) {
  static const StringList kNone;
  const StringList& groups = request.groups != nullptr ? *request.groups : kNone;
  const StringList& profiles = request.profiles != nullptr ? *request.profiles : kNone;
  return group_find(groups, rule.groups) && profile_find(profiles, rule.profiles);
}

}  // namespace

uint32_t carp_hash(std::string_view url, std::string_view member, uint32_t modulus) {
  const uint32_t u = carp_text_hash(url);
  uint32_t m = carp_text_hash(member);
  m = std::rotl(m * kCarpMultiplier, 21);
  uint32_t h = std::rotl((u ^ m) * kCarpMultiplier, 21);
  return modulus != 0 ? h % modulus : h;
}

std::vector<ProxyCandidate> forward_candidates(const std::list<Forward>& rules,
                                               const ForwardRequest& request,
                                               std::string_view own_name) {
  std::vector<ProxyCandidate> candidates;
  for (const Forward& rule : rules) {
    if (!rule.enabled) continue;
    // The proxy never forwards to itself, whatever a shared configuration lists.
    if (!rule.host.empty() && rule.host == own_name) continue;
    if (!protocol_admits(rule, request) || !selectors_admit(rule, request)) continue;
    if (rule.host.empty()) break;
    if (rule.type == ParentKind::http) {
      // An https resource is fetched over TLS by this proxy; an HTTP parent would get it in
      // the clear. A revalidation asks about our own copy, which an ICP answer cannot help.
      if (request.https) continue;
      if (request.revalidate && rule.icp_role != IcpRole::none) continue;
    }
    candidates.push_back(ProxyCandidate{.rule = &rule});
  }
  return candidates;
}

void icp_priorities(std::vector<ProxyCandidate>& candidates) {
  for (ProxyCandidate& c : candidates) {
    if (c.rule->icp_role == IcpRole::none) continue;
    const bool hit = c.icp_reply == 2;
    const bool miss = c.icp_reply == 3;
    if (c.rule->icp_role == IcpRole::sibling)
      c.priority = hit ? 1000 : 0;
    else
      c.priority = hit ? 100 : (miss ? 10 : 0);
  }
}

void carp_priorities(std::vector<ProxyCandidate>& candidates, std::string_view url,
                     uint32_t modulus) {
  for (ProxyCandidate& c : candidates) c.priority = carp_hash(url, c.rule->host, modulus);
}

int candidate_choose(std::vector<ProxyCandidate>& candidates, bool carp, uint32_t own_hash,
                     unsigned (*pick)(unsigned count)) {
  if (candidates.empty()) return -1;
  if (!carp)
    for (ProxyCandidate& c : candidates)
      if (c.rule->icp_role == IcpRole::none) c.priority = 1;
  unsigned top = 0;
  for (const ProxyCandidate& c : candidates) top = std::max(top, c.priority);
  if (carp ? own_hash >= top : top == 0) return -1;
  std::vector<int> tied;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].priority == top) tied.push_back(static_cast<int>(i));
  const unsigned chosen = tied.size() == 1 ? 0 : pick(static_cast<unsigned>(tied.size()));
  return tied[std::min<size_t>(chosen, tied.size() - 1)];
}

std::string peer_url(std::string_view scheme, std::string_view host, int port,
                     std::string_view file) {
  std::string url(scheme);
  url += "://";
  const bool ipv6_literal = host.find(':') != std::string_view::npos && host.front() != '[';
  if (ipv6_literal) url += '[';
  url += host;
  if (ipv6_literal) url += ']';
  const std::string scheme_text(scheme);
  if (port != protocol_port(scheme_text.c_str())) url += ":" + std::to_string(port);
  url += file.empty() ? std::string_view("/") : file;
  return url;
}
