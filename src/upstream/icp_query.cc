// Asking the ICP peers among a request's candidates whether they hold its URL. Each request
// uses a UDP socket of its own, so no lock is shared between requests here; the peers' status
// times are the section's (status mutex).
//
// A reply is taken only when it comes from the address and port the query went to AND carries
// the number sent with that query: a forged or stray datagram from elsewhere, or an old answer
// of the same peer to an earlier request, can never steer a request to a parent of its
// choosing.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <span>

#include "base/ip_address.h"
#include "config/section.h"
#include "core/log.h"
#include "http/connection.h"
#include "net/network.h"
#include "upstream/forward_section.h"
#include "upstream/icp_packet.h"

namespace {

constexpr int kDefaultIcpWaitSeconds = 2;

// The cache section's ICP wait, in seconds as its schema states; read through the
// configuration model because the cache is not a unit this subsystem may include.
int icp_wait_seconds() {
  auto it = Section::map.find("cache");
  if (it == Section::map.end()) return kDefaultIcpWaitSeconds;
  Section& cache = *it->second;
  Section::ReadGuard guard(cache);
  const Field* wait = field_find(cache.global_fields, "icp_timeout");
  return wait != nullptr && wait->int_value > 0 ? wait->int_value : kDefaultIcpWaitSeconds;
}

uint32_t query_number() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(1, UINT32_MAX)(generator);
}

struct UdpSocket {
  int fd = -1;
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }
  bool open() {
    if (fd >= 0) return true;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return true;
    ::close(fd);
    fd = -1;
    return false;
  }
};

// The peer's ICP address: its host as written, or the first IPv4 address it resolves to.
std::optional<IpAddress> peer_address(const Forward& rule) {
  if (std::optional<IpAddress> literal = IpAddress::parse(rule.host))
    return literal->unmapped().is_v6() ? std::nullopt : std::optional(literal->unmapped());
  for (const IpAddress& a : net_dns(rule.host.c_str()))
    if (!a.unmapped().is_v6()) return a.unmapped();
  return std::nullopt;
}

IpAddress address_or_any(const std::string& text) {
  std::optional<IpAddress> a = IpAddress::parse(text);
  if (a && !a->unmapped().is_v6()) return a->unmapped();
  return IpAddress::v4(in_addr{});
}

struct Query {
  ProxyCandidate* candidate;
  IpAddress address;
  int port;
};

// Takes one datagram and stores it at the query it answers. False when nothing was there.
bool reply_take(CONNECTION_T* c, int fd, std::vector<Query>& queries, int* answered) {
  uint8_t buffer[icp_max_packet + 1];
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      putlog(LOG_ERROR | LOG_ICP, "[IP:%s] failed to receive ICP packet", client_ip(c));
    return false;
  }
  std::optional<IcpPacket> packet =
      icp_packet_parse(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
  std::optional<IpAddress> sender =
      IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
  if (!packet || !sender) {
    putlog(LOG_ERROR | LOG_ICP, "[IP:%s] failed to receive ICP packet", client_ip(c));
    return true;
  }
  const int sender_port = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
  putlog(LOG_ICP, "[IP:%s] response opcode from %s:%d: %s", client_ip(c),
         sender->unmapped().text().c_str(), sender_port,
         std::string(icp_opcode_name(packet->opcode)).c_str());
  for (Query& q : queries) {
    ProxyCandidate& candidate = *q.candidate;
    if (candidate.icp_number != packet->number || candidate.icp_reply != kIcpNoReply) continue;
    if (!(sender->unmapped() == q.address) || sender_port != q.port) continue;
    candidate.icp_reply = static_cast<int>(packet->opcode);
    ++*answered;
    return true;
  }
  putlog(LOG_ICP, "[IP:%s] received unknown ICP response number", client_ip(c));
  return true;
}

void replies_await(CONNECTION_T* c, int fd, std::vector<Query>& queries) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(icp_wait_seconds());
  int answered = 0;
  while (answered < static_cast<int>(queries.size())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    while (reply_take(c, fd, queries, &answered)) {
    }
  }
}

}  // namespace

void ForwardSection::peer_select_icp(CONNECTION_T* c, std::vector<ProxyCandidate>& candidates) {
  const HEADER* h = c->header.get();
  const std::string url = peer_url(h->protocol, h->host, h->port, h->file);
  const IpAddress sender = address_or_any(c->interface);
  const IpAddress requester = address_or_any(c->ip);
  UdpSocket socket;
  std::vector<Query> queries;
  for (ProxyCandidate& candidate : candidates) {
    const Forward& rule = *candidate.rule;
    if (rule.icp_role == IcpRole::none || get_status(rule) != 0) continue;
    std::optional<IpAddress> address = peer_address(rule);
    if (!address || rule.icp_port <= 0 || rule.icp_port > 65535 || !socket.open()) continue;
    candidate.icp_reply = kIcpNoReply;
    candidate.icp_number = query_number();
    const std::vector<uint8_t> query =
        icp_query_build(candidate.icp_number, sender, requester, url);
    if (query.empty()) continue;
    sockaddr_storage to{};
    const socklen_t to_len = address->to_sockaddr(static_cast<uint16_t>(rule.icp_port), to);
    if (::sendto(socket.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 to_len) < 0)
      continue;
    candidate.queried = true;
    queries.push_back(Query{&candidate, *address, rule.icp_port});
  }
  if (!queries.empty()) replies_await(c, socket.fd, queries);
  for (const Query& q : queries) {
    if (q.candidate->icp_reply != kIcpNoReply) continue;
    putlog(LOG_ERROR | LOG_FORWARDING, "[IP:%s] no ICP response received from %s", client_ip(c),
           q.candidate->rule->host.c_str());
    set_status(*q.candidate->rule, true);
  }
  icp_priorities(candidates);
}
