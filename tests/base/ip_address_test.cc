#include "base/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(IpAddress, ParsesBothFamiliesAndWritesTheOneForm) {
  struct Case {
    const char* text;
    sa_family_t family;  // AF_UNSPEC: refused
    const char* written;
    const char* in_url;
  } cases[] = {
      {"10.0.0.1", AF_INET, "10.0.0.1", "10.0.0.1"},
      {"::1", AF_INET6, "::1", "[::1]"},
      {"[::1]", AF_INET6, "::1", "[::1]"},
      {"0:0:0:0:0:0:0:1", AF_INET6, "::1", "[::1]"},
      {"2001:DB8:0:0:0:0:0:A", AF_INET6, "2001:db8::a", "[2001:db8::a]"},
      {"::ffff:1.2.3.4", AF_INET6, "::ffff:1.2.3.4", "[::ffff:1.2.3.4]"},
      {"::", AF_INET6, "::", "[::]"},
      // Brackets are for IPv6 only; anything not an address is refused.
      {"[10.0.0.1]", AF_UNSPEC, "", ""},
      {"10.0.0", AF_UNSPEC, "", ""},
      {"010.0.0.1", AF_UNSPEC, "", ""},
      {"fe80::1%eth0", AF_UNSPEC, "", ""},
      {"[::1", AF_UNSPEC, "", ""},
      {"::1]", AF_UNSPEC, "", ""},
      {"", AF_UNSPEC, "", ""},
      {"[]", AF_UNSPEC, "", ""},
      {"localhost", AF_UNSPEC, "", ""},
      {"1:2:3:4:5:6:7:8:9", AF_UNSPEC, "", ""},
  };
  for (const auto& c : cases) {
    std::optional<IpAddress> a = IpAddress::parse(c.text);
    EXPECT_EQ(is_ip_literal(c.text), c.family != AF_UNSPEC) << c.text;
    if (c.family == AF_UNSPEC) {
      EXPECT_FALSE(a.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->family, c.family) << c.text;
    EXPECT_EQ(a->text(), c.written) << c.text;
    EXPECT_EQ(a->url_text(), c.in_url) << c.text;
  }
}

TEST(IpAddress, MappedAddressesStandForTheirIpv4Address) {
  const IpAddress mapped = *IpAddress::parse("::ffff:192.0.2.7");
  const IpAddress plain = *IpAddress::parse("192.0.2.7");
  EXPECT_TRUE(mapped.is_v4_mapped());
  EXPECT_FALSE(plain.is_v4_mapped());
  EXPECT_FALSE(IpAddress::parse("::192.0.2.7")->is_v4_mapped());
  EXPECT_FALSE(IpAddress::parse("::fffe:192.0.2.7")->is_v4_mapped());
  EXPECT_EQ(mapped.unmapped(), plain);
  EXPECT_EQ(mapped.unmapped().text(), "192.0.2.7");
  EXPECT_EQ(plain.unmapped(), plain);
  EXPECT_EQ(mapped.line(), plain.line()) << "one point on the line for both";
  EXPECT_NE(IpAddress::parse("::192.0.2.7")->line(), plain.line());
  EXPECT_EQ(IpAddress::parse("::1")->unmapped().text(), "::1");
}

TEST(IpAddress, RoundTripsThroughSocketAddresses) {
  for (const char* text : {"127.0.0.1", "::1", "2001:db8::42"}) {
    const IpAddress a = *IpAddress::parse(text);
    sockaddr_storage sa;
    socklen_t len = a.to_sockaddr(8080, sa);
    EXPECT_EQ(sa.ss_family, a.family) << text;
    const uint16_t port = a.is_v6() ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&sa)->sin_port;
    EXPECT_EQ(ntohs(port), 8080) << text;
    std::optional<IpAddress> back = IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), len);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, a) << text;
    // A length too short for the family is no address.
    EXPECT_FALSE(IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), len - 1)) << text;
  }
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_FALSE(IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&other), sizeof other));
}

}  // namespace
