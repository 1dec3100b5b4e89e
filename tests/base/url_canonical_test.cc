#include "base/url_canonical.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// ---------------------------------------------------------------- paths

TEST(UrlPathCanonical, EveryEncodedSpellingOfAPathBecomesThePlainOne) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // The spellings that used to pass a rule written for /r/secret.
      {"/r/%73ecret", "/r/secret"},
      {"/r/./secret", "/r/secret"},
      {"/r/x/../secret", "/r/secret"},
      {"/r/x/%2e%2e/secret", "/r/secret"},
      {"/r/x/%2e%2E/secret", "/r/secret"},
      {"/r/x/.%2e/secret", "/r/secret"},
      {"/%72/%2E/x/%2e./secret", "/r/secret"},
      // Repeated slashes stay for the origin (rule_form collapses them for the rules).
      {"/r//secret", "/r//secret"},
      {"/a//../b", "/a/b"},
      // Unreserved characters are decoded, others keep their escape with upper-case digits.
      {"/%41%7a%30%2d%5f%7e", "/Az0-_~"},
      {"/a%20b%3f%2f%25", "/a%20b%3F%2F%25"},
      {"/%00", "/%00"},
      {"/%252e%252e/x", "/%252e%252e/x"},  // one round of decoding only
      // A '%' that starts no escape is a '%' of the name, written so that no decoded character
      // can complete it into an escape a second reading would decode.
      {"/a%zz/%4", "/a%25zz/%254"},
      {"/a%", "/a%25"},
      {"/r/x/%%32%65%%32%65/secret", "/r/x/%252e%252e/secret"},
      {"/%2%65%2E/x", "/%252e./x"},
      {"/50%%20off?q=%", "/50%25%20off?q=%"},
      // Dot segments at the ends and above the root.
      {"", ""},
      {"/", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/.", "/a/"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a/./b/./", "/a/b/"},
      {"/.well-known/x", "/.well-known/x"},
      {"/a/..b/c.", "/a/..b/c."},
      // "%2F" is data, never a separator: "..%2F" is no dot segment.
      {"/a/..%2Fsecret", "/a/..%2Fsecret"},
      {"/a/%2e%2e%2fb", "/a/..%2Fb"},
      // The query is left exactly as it came, escapes and dots included.
      {"/a/../b?x=../%2e%2e&y=%7e", "/b?x=../%2e%2e&y=%7e"},
      {"/a?/../b", "/a?/../b"},
      {"/a/%2e%2e?q", "/?q"},
      {"/?", "/?"},
  };
  for (const auto& c : cases) {
    std::string file = c.in;
    url_path_canonical(file);
    EXPECT_EQ(file, c.out) << c.in;
    // The form is stable: canonical text is canonical already.
    std::string again = file;
    url_path_canonical(again);
    EXPECT_EQ(again, file) << c.in;
  }
}

TEST(UrlPathCanonical, LongPathsAreHandledWhole) {
  std::string escaped;
  std::string plain;
  for (int i = 0; i < 4000; ++i) {
    escaped += "/%61";
    plain += "/a";
  }
  std::string file = escaped + "/x/..";
  url_path_canonical(file);
  EXPECT_EQ(file, plain + "/");

  std::string climbing;
  for (int i = 0; i < 5000; ++i) climbing += "/..";
  file = climbing + "/secret";
  url_path_canonical(file);
  EXPECT_EQ(file, "/secret");
}

TEST(UrlPathRuleForm, RulesReadRepeatedSlashesAsOne) {
  const struct {
    std::string in;  // canonical already
    bool usable;
    std::string out;  // "" when the rule form is the path itself
  } cases[] = {
      {"/r/secret", true, ""},
      {"/", true, ""},
      {"/a/b?x=//y", true, ""},  // the query takes no part
      {"/r//secret", true, "/r/secret"},
      {"//r///secret//", true, "/r/secret/"},
      {"/a//b?x//y", true, "/a/b?x//y"},
      // An encoded slash is data to the rules too.
      {"/r%2Fsecret", true, ""},
      {"/r%2F%2Fsecret?q=%2F", true, ""},
      {"/a%2F.x/..b%2F...", true, ""},
      {"/a//%2Fb", true, "/a/%2Fb"},
      // An encoded slash beside dots would be a dot segment to an origin that decodes it.
      {"/a/..%2Fsecret", false, ""},
      {"/a%2F..", false, ""},
      {"/a%2F.%2Fb", false, ""},
      {"/a/.%2F", false, ""},
      {"/a//..%2Fb", false, ""},
      {"/a?..%2F", true, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(url_path_rule_form(c.in, out), c.usable) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// ---------------------------------------------------------------- hosts

TEST(UrlHostCanonical, EveryIpv4SpellingBecomesDottedDecimal) {
  const struct {
    std::string in;  // decoded and lower-cased, as url_host_decode hands it on
    HostFault fault;
    std::string out;
  } cases[] = {
      {"127.0.0.1", HostFault::none, "127.0.0.1"},
      {"127.1", HostFault::none, "127.0.0.1"},
      {"127.0.1", HostFault::none, "127.0.0.1"},
      {"2130706433", HostFault::none, "127.0.0.1"},
      {"0177.0.0.1", HostFault::none, "127.0.0.1"},
      {"127.000.000.001", HostFault::none, "127.0.0.1"},
      {"0x7f.1", HostFault::none, "127.0.0.1"},
      {"0x7f000001", HostFault::none, "127.0.0.1"},
      {"0X7F.0.0.0X1", HostFault::none, "127.0.0.1"},
      {"017700000001", HostFault::none, "127.0.0.1"},
      {"127.0.0.1.", HostFault::none, "127.0.0.1"},
      {"0", HostFault::none, "0.0.0.0"},
      {"0000000000000000000000000177.0.0.1", HostFault::none, "127.0.0.1"},
      {"4294967295", HostFault::none, "255.255.255.255"},
      {"10.0.65535", HostFault::none, "10.0.255.255"},
      {"10.16777215", HostFault::none, "10.255.255.255"},
      // A numeric last label that makes no address.
      {"256.1.1.1", HostFault::bad_ipv4, ""},
      {"1.2.3.256", HostFault::bad_ipv4, ""},
      {"1.2.3.4.5", HostFault::bad_ipv4, ""},
      {"0x1ffffffff", HostFault::bad_ipv4, ""},
      {"4294967296", HostFault::bad_ipv4, ""},
      {"99999999999999999999999", HostFault::bad_ipv4, ""},
      {"10.0.65536", HostFault::bad_ipv4, ""},
      {"08.0.0.1", HostFault::bad_ipv4, ""},
      {"1.2.3.09", HostFault::bad_ipv4, ""},
      {"0x", HostFault::bad_ipv4, ""},
      {"1.0x", HostFault::bad_ipv4, ""},
      {"example.123", HostFault::bad_ipv4, ""},
      {"example.0x1", HostFault::bad_ipv4, ""},
      // Names stay names.
      {"example.com", HostFault::none, "example.com"},
      {"123.example", HostFault::none, "123.example"},
      {"1.2.3.4x", HostFault::none, "1.2.3.4x"},
      {"0xg", HostFault::none, "0xg"},
      {"localhost", HostFault::none, "localhost"},
      // One trailing dot is the root and goes; anything else empty is refused.
      {"blocked.example.", HostFault::none, "blocked.example"},
      {"a.", HostFault::none, "a"},
      {"blocked.example..", HostFault::empty_label, ""},
      {"a..b", HostFault::empty_label, ""},
      {".a", HostFault::empty_label, ""},
      {".", HostFault::empty_label, ""},
      {"..", HostFault::empty_label, ""},
      {"", HostFault::bad_syntax, ""},
      // IPv6 literals take the one form inet_ntop writes: zeros compressed, lower case.
      {"[::1]", HostFault::none, "[::1]"},
      {"[0:0:0:0:0:0:0:1]", HostFault::none, "[::1]"},
      {"[2001:db8:0:0:1:0:0:1]", HostFault::none, "[2001:db8::1:0:0:1]"},
      {"[2001:0db8::0001]", HostFault::none, "[2001:db8::1]"},
      {"[::ffff:7f00:1]", HostFault::none, "[::ffff:127.0.0.1]"},
      {"[::ffff:127.1]", HostFault::bad_ipv6, ""},
      {"[1.2.3.4]", HostFault::bad_ipv6, ""},
      {"[fe80::1%eth0]", HostFault::bad_ipv6, ""},
      {"[1::2::3]", HostFault::bad_ipv6, ""},
      {"[12345::1]", HostFault::bad_ipv6, ""},
  };
  for (const auto& c : cases) {
    std::string host = c.in;
    EXPECT_EQ(url_host_canonical(host), c.fault) << c.in;
    if (c.fault == HostFault::none) {
      EXPECT_EQ(host, c.out) << c.in;
    } else {
      EXPECT_EQ(host, c.in) << "a refused name is left as it came: " << c.in;
      EXPECT_FALSE(host_fault_text(c.fault).empty());
    }
  }
}

TEST(UrlHostCanonical, ALongNameIsOnlyScanned) {
  std::string name;
  for (int i = 0; i < 60; ++i) name += "abc.";
  name += "example";
  std::string host = name + ".";
  EXPECT_EQ(url_host_canonical(host), HostFault::none);
  EXPECT_EQ(host, name);
}

}  // namespace
