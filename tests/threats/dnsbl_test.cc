#include "threats/dnsbl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DnsblTest, TheDomainIsTheLastTwoLabels) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.b.c.d", "c.d"},
      {"www.example.com", "example.com"},
      {"b.c", "b.c"},
      {"localhost", "localhost"},
      {"example.com.", "example.com"},
      {"www.example.com.", "example.com"},
      {".com", ".com"},
      {"", ""},
  };
  for (const auto& [host, domain] : cases) EXPECT_EQ(dnsbl_domain(host), domain) << host;
}

TEST(DnsblTest, OnlyNamesThatCanExistAreQueried) {
  const std::pair<std::string, std::string> queried[] = {
      {"a.b.c.d", "c.d.bl.test"},
      {"WWW.Example.com", "Example.com.bl.test"},
      {"host", "host.bl.test"},
      {"www.example.com.", "example.com.bl.test"},
  };
  for (const auto& [host, name] : queried) {
    const auto got = dnsbl_query_name(host, "bl.test");
    ASSERT_TRUE(got.has_value()) << host;
    EXPECT_EQ(*got, name);
  }
  const std::string refused[] = {
      "[::1]",
      "exa mple.com",
      "x.exa_mple.com",
      "bad..com",
      std::string(64, 'a') + ".com",
      "evil.com\r\nX: y",
      std::string("a\0b.com", 7),
  };
  for (const std::string& host : refused)
    EXPECT_FALSE(dnsbl_query_name(host, "bl.test").has_value()) << host;
  // The whole name counts: a zone that leaves no room makes every name too long.
  EXPECT_FALSE(dnsbl_query_name("example.com", std::string(250, 'z')).has_value());
  EXPECT_FALSE(dnsbl_query_name("example.com", "").has_value());
}

}  // namespace
