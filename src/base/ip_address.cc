#include "base/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  if (bracketed) text = text.substr(1, text.size() - 2);
  // inet_pton reads a C string; no address is longer than this.
  char copy[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof copy) return std::nullopt;
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  IpAddress address;
  if (!bracketed && inet_pton(AF_INET, copy, address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, copy, address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  IpAddress address;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    address.family = AF_INET;
    std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return address;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    address.family = AF_INET6;
    std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return address;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(in_addr in) {
  IpAddress address;
  address.family = AF_INET;
  std::memcpy(address.bytes.data(), &in, 4);
  return address;
}

bool IpAddress::is_v4_mapped() const {
  return is_v6() && std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

IpAddress IpAddress::unmapped() const {
  if (!is_v4_mapped()) return *this;
  IpAddress address;
  address.family = AF_INET;
  std::memcpy(address.bytes.data(), bytes.data() + kMappedPrefix.size(), 4);
  return address;
}

std::array<uint8_t, 16> IpAddress::line() const {
  if (is_v6()) return bytes;
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(out.data() + kMappedPrefix.size(), bytes.data(), 4);
  return out;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = "";
  if (family != AF_INET && family != AF_INET6) return "";
  if (inet_ntop(family, bytes.data(), out, sizeof out) == nullptr) return "";
  return out;
}

std::string IpAddress::url_text() const {
  return is_v6() ? "[" + text() + "]" : text();
}

socklen_t IpAddress::to_sockaddr(uint16_t port, sockaddr_storage& out) const {
  out = sockaddr_storage{};
  if (is_v6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, bytes.data(), 16);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&out);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  std::memcpy(&sa->sin_addr, bytes.data(), 4);
  return sizeof *sa;
}

bool is_ip_literal(std::string_view text) {
  return IpAddress::parse(text).has_value();
}
