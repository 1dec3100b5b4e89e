#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "heap_text.h"

namespace {

// ---------------------------------------------------------------- url_parse

struct UrlCase {
  std::string text;
  bool valid;
  const char* protocol = "";
  std::optional<std::string> user = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::string host = "";
  int port = 0;
  std::string path = "";
};

void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << '"' << c.text.substr(0, 80) << '"';
}

class UrlParse : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, FieldsOrRejection) {
  const UrlCase& c = GetParam();
  unique_url url(url_parse(c.text.c_str()));
  if (!c.valid) {
    EXPECT_EQ(url, nullptr);
    return;
  }
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url->protocol, c.protocol);
  if (c.user) {
    ASSERT_NE(url->user, nullptr);
    EXPECT_EQ(url->user, *c.user);
  } else {
    EXPECT_EQ(url->user, nullptr);
  }
  if (c.password) {
    ASSERT_NE(url->password, nullptr);
    EXPECT_EQ(url->password, *c.password);
  } else {
    EXPECT_EQ(url->password, nullptr);
  }
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->path, c.path);
}

const std::string user128(128, 'u');
const std::string long_path = "/" + std::string(16383, 'p');  // exactly at the limit

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    testing::Values(
        UrlCase{"http://WWW.Example.COM:8080", true, "http", {}, {}, "www.example.com", 8080, "/"},
        UrlCase{"ftp://ftp.example.org/pub/", true, "ftp", {}, {}, "ftp.example.org", 21, "/pub/"},
        UrlCase{"HTTP://h/x", true, "http", {}, {}, "h", 80, "/x"},
        UrlCase{"https://secure.example/", true, "https", {}, {}, "secure.example", 443, "/"},
        UrlCase{"http://alice:s3cret@host/x#frag", true, "http", "alice", "s3cret", "host", 80,
                "/x"},
        UrlCase{"ftp://u:p:q@host:2121/d", true, "ftp", "u", "p:q", "host", 2121, "/d"},
        UrlCase{"http://" + user128 + ":pw@h/", true, "http", user128, "pw", "h", 80, "/"},
        UrlCase{"http://host/a:b", true, "http", {}, {}, "host", 80, "/a:b"},
        UrlCase{"http://host/a@b", true, "http", {}, {}, "host", 80, "/a@b"},
        UrlCase{"http://host:/x", true, "http", {}, {}, "host", 0, "/x"},
        UrlCase{"http://host:65535", true, "http", {}, {}, "host", 65535, "/"},
        UrlCase{"http://host/#only", true, "http", {}, {}, "host", 80, "/"},
        UrlCase{"http://host/a b\t\x01\x7f?q=1 2", true, "http", {}, {}, "host", 80, "/ab?q=12"},
        UrlCase{"http://Ho St\x01\x1f/", true, "http", {}, {}, "host", 80, "/"},
        UrlCase{"http://h\xc3\xa9.example/", true, "http", {}, {}, "h\xc3\xa9.example", 80, "/"},
        UrlCase{"http://", true, "http", {}, {}, "", 80, "/"},
        UrlCase{"http:///x", true, "http", {}, {}, "", 80, "/x"},
        UrlCase{"http://[abc/x", true, "http", {}, {}, "[abc", 80, "/x"},
        UrlCase{"http://[::1]:8080/", true, "http", {}, {}, "[::1]", 8080, "/"},
        UrlCase{"http://[2001:DB8::1]/x", true, "http", {}, {}, "[2001:db8::1]", 80, "/x"},
        UrlCase{"http://u:p@[::1]:21/", true, "http", "u", "p", "[::1]", 21, "/"},
        UrlCase{"http://h" + long_path, true, "http", {}, {}, "h", 80, long_path},
        UrlCase{"http://h" + long_path + "#" + std::string(100, 'f'),
                true,
                "http",
                {},
                {},
                "h",
                80,
                long_path},
        // Rejected.
        UrlCase{"no scheme here", false}, UrlCase{"", false}, UrlCase{"http:", false},
        UrlCase{"http:/", false}, UrlCase{"http://alice@host/", false},
        UrlCase{"http://:pw@host/", false}, UrlCase{"http://user:@host/", false},
        UrlCase{"http://" + std::string(129, 'u') + ":pw@h/", false},
        UrlCase{"http://u:" + std::string(129, 'p') + "@h/", false},
        UrlCase{"http://host:80a/", false}, UrlCase{"http://host:8 0/", false},
        UrlCase{"http://host:+80/", false}, UrlCase{"http://host:-1/", false},
        UrlCase{"http://host:65536/", false},
        UrlCase{"http://host:4294967376/", false},  // would wrap round to 80
        UrlCase{"http://host:99999999999999999999999/", false},
        UrlCase{"http://h" + long_path + "p", false}, UrlCase{"http://[::1]:80a/", false},
        // An unclosed bracket is no literal: the first colon starts the port.
        UrlCase{"http://[p:0/", true, "http", {}, {}, "[p", 0, "/"},
        UrlCase{"http://[::1/", false}));

TEST(UrlParse, NullText) {
  EXPECT_EQ(url_parse(nullptr), nullptr);
}

TEST(UrlCreate, FormatsEveryFieldAndNeverCuts) {
  unique_url url(url_parse("http://Host:8080/a?b=c"));
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(take(url_create(url.get())), "http://host:8080/a?b=c");

  // Two long URLs that share their first kilobyte must stay distinct keys.
  std::string stem = "http://h/" + std::string(2000, 'x');
  unique_url a(url_parse((stem + "1").c_str())), b(url_parse((stem + "2").c_str()));
  std::string ka = take(url_create(a.get())), kb = take(url_create(b.get()));
  EXPECT_EQ(ka, "http://h:80/" + std::string(2000, 'x') + "1");
  EXPECT_NE(ka, kb);
}

TEST(Urlcmp, ComparesAsDocumented) {
  struct Case {
    const char* a;
    const char* b;
    int equal;
  } cases[] = {
      {"http://Host/x", "HTTP://host/x", 1},       {"http://host/x", "http://host/X", 0},
      {"http://host/x", "http://host:81/x", 0},    {"http://host/x", "http://host:80/x", 1},
      {"ftp://u:p@host/x", "ftp://host/x", 1},  // credentials only where both have them
      {"ftp://u:p@host/x", "ftp://u:q@host/x", 0}, {"ftp://u:p@host/x", "ftp://v:p@host/x", 0},
      {"ftp://host/x", "http://host:21/x", 0},
  };
  for (const Case& c : cases) {
    unique_url a(url_parse(c.a)), b(url_parse(c.b));
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(urlcmp(a.get(), b.get()), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(urlcmp(nullptr, nullptr), 0);
}

TEST(ProtocolPort, KnownAndUnknown) {
  EXPECT_EQ(protocol_port("http"), 80);
  EXPECT_EQ(protocol_port("FTP"), 21);
  EXPECT_EQ(protocol_port("https"), 443);
  EXPECT_EQ(protocol_port("gopher"), 0);
  EXPECT_EQ(protocol_port(""), 0);
  EXPECT_EQ(protocol_port(nullptr), 0);
}

TEST(UrlPathFix, CutsFragmentStripsNoiseAndLimitsLength) {
  EXPECT_EQ(take(url_path_fix("/a b/c\r\n#frag")), "/ab/c");
  EXPECT_EQ(take(url_path_fix("/\xc3\xa9")), "/\xc3\xa9");
  std::string huge = "/" + std::string(20000, 'z');
  EXPECT_EQ(take(url_path_fix(huge.c_str())).size(), 16384u);
}

TEST(UrlStrip, RemovesControlAndBlankInPlace) {
  char text[] =
      " a\tb\x01\x7f"
      "c\xff ";
  url_strip(text);
  EXPECT_STREQ(text, "abc\xff");
}

TEST(UrlHostDecode, OnlyNamesAndAddressLiteralsPass) {
  const struct {
    std::string raw;
    std::optional<std::string> host;  // nothing: refused
  } cases[] = {
      {"Example.COM", "example.com"},
      {"%65xample.com", "example.com"},
      {"%45XAMPLE.com", "example.com"},
      {"127.0.0.1", "127.0.0.1"},
      {"a-b_c~d.example", "a-b_c~d.example"},
      {"[::1]", "[::1]"},
      {"[2001:DB8::A]", "[2001:db8::a]"},
      {"[2001:DB8:0:0::A]", "[2001:db8::a]"},
      {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]"},
      {std::string(255, 'a'), std::string(255, 'a')},
      // The name comes out in its one form: no root dot, IPv4 in dotted decimal, escapes or not.
      {"Blocked.Example.", "blocked.example"},
      {"%31%32%37.1", "127.0.0.1"},
      {"0X7F.0.0.1", "127.0.0.1"},
      {"2130706433.", "127.0.0.1"},
      {"256.1.1.1", std::nullopt},
      {"blocked.example..", std::nullopt},
      {"a%2e%2eb", std::nullopt},
      // Escapes that would hide a control byte, a blank or a delimiter from the rules.
      {"127.0.0.1%00.example.invalid", std::nullopt},
      {"h.example%0d%0aX-Evil:1", std::nullopt},
      {"h%20x.example", std::nullopt},
      {"h%09x.example", std::nullopt},
      {"a.example%2fpath", std::nullopt},
      {"a.example%3a81", std::nullopt},
      {"a%40b.example", std::nullopt},
      {"h%2541.example", std::nullopt},  // no second round of decoding
      {"h%7f.example", std::nullopt},
      {"caf%c3%a9.example", std::nullopt},
      // Broken escapes are refused, never guessed at.
      {"h%4g.example", std::nullopt},
      {"h.example%4", std::nullopt},
      {"h.example%", std::nullopt},
      {"%", std::nullopt},
      // Bytes outside the name syntax, escaped or not.
      {"a+b.example", std::nullopt},
      {"a b.example", std::nullopt},
      {"a!b.example", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {std::string(256, 'a'), std::nullopt},
      {"[::1", std::nullopt},
      {"[]", std::nullopt},
      {"[evil.example]", std::nullopt},
      {"[::1%2525eth0]", std::nullopt},
      {"[::1]x", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string host = "stale";
    bool ok = url_host_decode(c.raw, host);
    EXPECT_EQ(ok, c.host.has_value()) << c.raw;
    if (c.host) {
      EXPECT_EQ(host, *c.host) << c.raw;
    }
  }
}

}  // namespace
