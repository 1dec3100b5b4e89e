// One IPv4 or IPv6 address as the proxy handles it everywhere: read from text (with or without
// the brackets of a URL), written as inet_ntop writes it, turned into and out of a socket
// address, and placed on the one 128-bit line where IPv4 addresses sit at ::ffff:0:0/96, so that
// an IPv4 client seen through an IPv6 socket is the same client to every rule. No state and no
// locks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct IpAddress {
  sa_family_t family = AF_UNSPEC;  // AF_INET or AF_INET6
  // IPv4: the first 4 bytes, network order; IPv6: all 16.
  std::array<uint8_t, 16> bytes{};

  // A dotted IPv4 address, or an IPv6 address alone or in brackets ("[::1]"). Zone indices and
  // anything else give nothing.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of a socket address of either family; nothing for another family.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* sa, socklen_t len);
  static IpAddress v4(in_addr address);

  bool is_v6() const { return family == AF_INET6; }
  // An IPv6 address of the ::ffff:0:0/96 block, which stands for the IPv4 address in its last
  // four bytes.
  bool is_v4_mapped() const;
  // The IPv4 address a mapped one stands for; any other address is returned as it is.
  IpAddress unmapped() const;
  // The position on the 128-bit line: IPv6 addresses as they are, IPv4 ones mapped.
  std::array<uint8_t, 16> line() const;

  // "10.0.0.1", "::1", "2001:db8::1" (lower case, zeros compressed): the form of logs and rules.
  std::string text() const;
  // The form of a host in a URL: IPv6 in brackets.
  std::string url_text() const;
  // The socket address of this address and port; its length is returned.
  socklen_t to_sockaddr(uint16_t port, sockaddr_storage& out) const;

  bool operator==(const IpAddress& other) const {
    return family == other.family && bytes == other.bytes;
  }
};

// True for text that reads as an address of either family (brackets allowed for IPv6).
bool is_ip_literal(std::string_view text);
