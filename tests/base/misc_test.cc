#include "base/misc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "core/options.h"

namespace {

std::string take(char* s) {
  unique_cstr owned(s);
  return owned ? std::string(owned.get()) : std::string("(null)");
}

std::vector<std::string> entries(char* const* a) {
  std::vector<std::string> out;
  for (int i = 0; a && a[i]; ++i) out.emplace_back(a[i]);
  return out;
}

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

// ---------------------------------------------------------------- coding

TEST(UrlEncode, KeepsSafeBytesAndEscapesTheRest) {
  const char input[] = "a b_c~";
  EXPECT_EQ(take(url_encode(input, sizeof input - 1)), "a+b%5fc%7e");
  EXPECT_EQ(take(url_encode(",-./09AZaz", 100)), ",-./09AZaz");
  // A literal '+' must not come back as a blank.
  EXPECT_EQ(take(url_encode("a+b", 100)), "a%2bb");
  EXPECT_EQ(take(url_encode("\x01\x1f\"%&=?#\x7f", 100)), "%01%1f%22%25%26%3d%3f%23%7f");
  EXPECT_EQ(take(url_encode("\x80\xff", 100)), "\x80\xff");
  EXPECT_EQ(take(url_encode("abcdef", 3)), "abc");
  EXPECT_EQ(take(url_encode("", 5)), "");
}

TEST(UrlCoding, EveryByteSurvivesARoundTrip) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string encoded = take(url_encode(all.c_str(), all.size()));
  EXPECT_EQ(take(url_decode(encoded.c_str(), encoded.size())), all);
}

TEST(UrlDecode, OddEscapes) {
  // A pair without hex digits is byte 0, which ends the C string; the
  // bytes after it are still there.
  unique_cstr d(url_decode("%41%zz+", 7));
  EXPECT_EQ(std::string(d.get(), 3), std::string("A\0 ", 3));

  struct Case {
    const char* in;
    unsigned len;
    std::string out;
  } cases[] = {
      {"a+b%2B%2b", 100, "a b++"},
      {"%4gX", 100, "\x04X"},  // the number ends at the 'g', both are consumed
      {"%4", 100, "\x04"},     // a pair cut short by the end of the text
      {"x%", 100, "x%"},       // a lone '%' at the end stays
      {"%414", 100, "A4"},
      {"%41", 2, "\x04"},  // the length limit cuts the pair too
      {"%e9t%C3%A9", 100, "\xe9t\xc3\xa9"},
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    unique_cstr out(url_decode(c.in, c.len));
    EXPECT_EQ(std::string(out.get()), c.out) << c.in;
  }
}

TEST(UrlDecodeBytes, KeepsWhatFollowsADecodedNul) {
  EXPECT_EQ(url_decode_bytes("127.0.0.1%00.example.invalid"),
            std::string("127.0.0.1\0.example.invalid", 26));
  EXPECT_EQ(url_decode_bytes("%41%zz+"), std::string("A\0 ", 3));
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

// ---------------------------------------------------------------- text

TEST(BoundedStrings, NeverOverrunAndAlwaysTerminate) {
  char dst[6];
  std::memset(dst, 'X', sizeof dst);
  s_strncpy(dst, "abcdefgh", sizeof dst);
  EXPECT_STREQ(dst, "abcde");
  s_strncpy(dst, "ab", sizeof dst);
  EXPECT_STREQ(dst, "ab");
  s_strncat(dst, "cdefg", sizeof dst);
  EXPECT_STREQ(dst, "abcde");
  s_strncat(dst, "z", sizeof dst);
  EXPECT_STREQ(dst, "abcde");
  char one[1] = {'X'};
  s_strncpy(one, "abc", 1);
  EXPECT_EQ(one[0], '\0');

  EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
  EXPECT_EQ(s_strnlen("ab", 3), 2u);
  EXPECT_EQ(s_strnlen(nullptr, 3), 0u);
}

TEST(StrCaseStr, FindsFirstOccurrenceIgnoringCase) {
  const char* hay = "Content-Type: TEXT/html; text/plain";
  EXPECT_EQ(s_strcasestr(hay, "text/"), hay + 14);
  EXPECT_EQ(s_strcasestr(hay, "plain"), hay + 30);
  EXPECT_EQ(s_strcasestr(hay, "xml"), nullptr);
  EXPECT_EQ(s_strcasestr(hay, ""), hay);
  EXPECT_EQ(s_strcasestr("ab", "abc"), nullptr);
  EXPECT_EQ(s_strcasestr(nullptr, "a"), nullptr);
}

TEST(StringAppend, GrowsFromNullAndKeepsContents) {
  char* s = string_append(nullptr, "ab");
  s = string_append(s, "");
  s = string_append(s, nullptr);
  s = string_append(s, "cd");
  EXPECT_EQ(take(s), "abcd");
}

TEST(StringTolower, AsciiOnly) {
  char s[] = "MiXeD \xc3\x89";
  string_tolower(s);
  EXPECT_STREQ(s, "mixed \xc3\x89");
}

TEST(Isip, DigitsAndExactlyThreeDots) {
  struct Case {
    const char* s;
    bool ip;
  } cases[] = {{"10.0.0.1", true},     {"999.1.2.3", true},  {"...", true}, {"1.2.3", false},
               {"1.2.3.4.5", false},   {"1.2.3.a", false},   {"", false},   {" 1.2.3.4", false},
               {"example.com", false}, {"1.2.3.4/24", false}};
  for (const Case& c : cases) EXPECT_EQ(isip(c.s), c.ip) << c.s;
  EXPECT_FALSE(isip(nullptr));
}

TEST(Isempty, BlanksAndControlsWithinLength) {
  EXPECT_TRUE(isempty(" \t\r\n", 10));
  EXPECT_TRUE(isempty("", 10));
  EXPECT_TRUE(isempty("   x", 3));
  EXPECT_FALSE(isempty("   x", 4));
  EXPECT_FALSE(isempty("\xc3\xa9", 2));
  EXPECT_TRUE(isempty(nullptr, 4));
}

// ---------------------------------------------------------------- HTML

int line_length_4() {
  return 4;
}
int line_length_0() {
  return 0;
}

class StringToHtml : public testing::Test {
 protected:
  void TearDown() override {
    html_line_length.remove(line_length_4);
    html_line_length.remove(line_length_0);
  }
};

TEST_F(StringToHtml, EscapesEverySpecialCharacterPerFlags) {
  struct Case {
    int flags;
    const char* in;
    std::string out;
  } cases[] = {
      {0, "a\"b<c>d&e", "a&quot;b&lt;c&gt;d&amp;e"},
      {0, "x y\nz", "x y\nz"},
      {HTML_BREAK_LINES, "x y\nz", "x y<br>z"},
      {HTML_HARD_BLANKS, "x y\nz", "x&nbsp;y\nz"},
      {HTML_BREAK_LINES | HTML_HARD_BLANKS, "a b\n<", "a&nbsp;b<br>&lt;"},
      {HTML_ESCAPE_SCRIPT, "';.?/\\[]{}()+*|$",
       "\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$"},
      {HTML_ESCAPE_SCRIPT, "a\"<>&b", "a&quot;&lt;&gt;&amp;b"},
      {0, "';.?/", "';.?/"},
      {0, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(take(string_to_html(c.in, c.flags)), c.out) << c.in << " flags " << c.flags;
  EXPECT_EQ(string_to_html(nullptr, 0), nullptr);
}

TEST_F(StringToHtml, BreaksLongRunsOnlyWithLineFlagAlone) {
  html_line_length.add(line_length_4);
  EXPECT_EQ(take(string_to_html("abcdefghij", HTML_BREAK_LINES)), "abcd<br>efgh<br>ij");
  // The blank restarts the count and is the first character of the new run.
  EXPECT_EQ(take(string_to_html("abc defgh", HTML_BREAK_LINES)), "abc def<br>gh");
  // An escaped character counts once.
  EXPECT_EQ(take(string_to_html("a<bcd", HTML_BREAK_LINES)), "a&lt;bc<br>d");
  EXPECT_EQ(take(string_to_html("abcdefghij", HTML_BREAK_LINES | HTML_HARD_BLANKS)), "abcdefghij");
  EXPECT_EQ(take(string_to_html("abcdefghij", 0)), "abcdefghij");

  html_line_length.remove(line_length_4);
  html_line_length.add(line_length_0);
  EXPECT_EQ(take(string_to_html("abcdefghij", HTML_BREAK_LINES)), "abcdefghij");
}

TEST(PathToUrl, LinksEveryCumulativeSegment) {
  EXPECT_EQ(take(path_to_url("/pub/x")),
            "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/x/\">x/</a>");
  EXPECT_EQ(take(path_to_url("/")), "<a href=\"/\">/</a>");
  EXPECT_EQ(take(path_to_url("//a//b/")),
            "<a href=\"/\">/</a><a href=\"/a/\">a/</a><a href=\"/a/b/\">b/</a>");
  EXPECT_EQ(path_to_url(nullptr), nullptr);
}

TEST(PathToUrl, EscapesMarkupInSegments) {
  EXPECT_EQ(take(path_to_url("/a\"><script>")),
            "<a href=\"/\">/</a><a href=\"/a&quot;&gt;&lt;script&gt;/\">a&quot;&gt;&lt;script&gt;/"
            "</a>");
}

// ---------------------------------------------------------------- variables

class VariablesParse : public testing::Test {
 protected:
  std::string parse(const std::string& text) {
    Filebuf buf;
    buf.Add(text);
    variables_parse(vars, &buf);
    return std::string(buf.view());
  }
  std::map<std::string, std::string> vars{{"name", "World"}, {"empty", ""}};
};

TEST_F(VariablesParse, Substitutions) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Hello @name@!", "Hello World!"},
      {"mail@@example.com", "mail@example.com"},
      {"@@@name@@@", "@World@"},
      {"[@empty@]", "[]"},
      {"no variables", "no variables"},
      {"@name@@name@", "WorldWorld"},
      {std::string("a\0@name@\0b", 10), std::string("a\0World\0b", 9)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.in), c.out) << c.in;
}

TEST_F(VariablesParse, UnknownNameVanishesAndIsAdded) {
  EXPECT_EQ(parse("x@missing@y"), "xy");
  ASSERT_TRUE(vars.count("missing"));
  EXPECT_EQ(vars["missing"], "");
}

TEST_F(VariablesParse, NameLengthWindow) {
  std::string name62(62, 'n'), name63(63, 'n');
  vars[name62] = "V";
  EXPECT_EQ(parse("<@" + name62 + "@>"), "<V>");
  // A 63-character name has no closing '@' within the window: the '@', the
  // window and the byte after it (here the closing '@') are dropped.
  EXPECT_EQ(parse("<@" + name63 + "@>"), "<>");
  // Unclosed near the end: the rest of the buffer is the name.
  EXPECT_EQ(parse("abc@de"), "abc");
  EXPECT_TRUE(vars.count("de"));
  EXPECT_EQ(parse("abc@"), "abc");
  // Unclosed with more text behind: exactly 65 bytes go.
  std::string tail(100, 't');
  EXPECT_EQ(parse("a@" + tail), "a" + std::string(100 - 64, 't'));
}

TEST_F(VariablesParse, LongValuesAreInsertedWhole) {
  vars["big"] = std::string(40000, 'b');
  EXPECT_EQ(parse("<@big@>"), "<" + std::string(40000, 'b') + ">");
}

TEST(VariablesParseNull, NullOrEmptyBufferIsLeftAlone) {
  std::map<std::string, std::string> vars;
  variables_parse(vars, nullptr);
  Filebuf empty;
  variables_parse(vars, &empty);
  EXPECT_EQ(empty.size, 0);
  EXPECT_TRUE(vars.empty());
}

// ---------------------------------------------------------------- arrays

TEST(StringBreak, PiecesBetweenSeparatorRuns) {
  struct Case {
    const char* s;
    char sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"/a//b/", '/', {"a", "b"}},     {"a", '/', {"a"}},     {"", '/', {""}}, {"///", '/', {""}},
      {",x,,y z,", ',', {"x", "y z"}}, {"a b", ',', {"a b"}},
  };
  for (const Case& c : cases) {
    unique_array a(string_break(c.s, c.sep));
    EXPECT_EQ(entries(a.get()), c.pieces) << c.s;
    EXPECT_EQ(array_length(a.get()), static_cast<int>(c.pieces.size()));
  }
  EXPECT_EQ(string_break(nullptr, '/'), nullptr);
}

TEST(StringArrays, AddFindDeleteDupMerge) {
  char** a = nullptr;
  EXPECT_EQ(array_length(a), 0);
  EXPECT_FALSE(array_find(a, "x"));
  a = array_add(a, "one");
  a = array_add(a, "two");
  a = array_add(a, "one");
  a = array_add(a, nullptr);
  EXPECT_EQ(entries(a), (std::vector<std::string>{"one", "two", "one"}));
  EXPECT_TRUE(array_find(a, "two"));
  EXPECT_FALSE(array_find(a, "tw"));

  unique_array copy(array_dup(a));
  EXPECT_EQ(entries(copy.get()), entries(a));
  EXPECT_NE(copy.get()[0], a[0]);  // a deep copy

  a = array_delete(a, "one");
  EXPECT_EQ(entries(a), (std::vector<std::string>{"two"}));
  EXPECT_EQ(take(array_merge(copy.get(), ',')), "one,two,one");
  a = array_delete(a, "two");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(array_length(a), 0);
  EXPECT_EQ(take(array_merge(a, ',')), "");
  array_free(a);

  EXPECT_EQ(array_dup(nullptr), nullptr);
  EXPECT_EQ(array_delete(nullptr, "x"), nullptr);
  EXPECT_EQ(take(array_merge(nullptr, ',')), "");
  array_free(nullptr);
}

// ---------------------------------------------------------------- sizes

TEST(Filesize, Thresholds) {
  struct Case {
    unsigned n;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {UINT_MAX, "4.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(take(filesize(c.n)), c.text) << c.n;
}

TEST(SFilesize, SignedMagnitudeAndUnit) {
  struct Case {
    int n;
    double value;
    int unit;
  } cases[] = {
      {0, 0, 'B'},
      {1023, 1023, 'B'},
      {-1023, -1023, 'B'},
      {-2048, -2, 'K'},
      {3 * 1048576, 3, 'M'},
      {-3 * 1048576, -3, 'M'},
      {INT_MAX, INT_MAX / 1073741824.0, 'G'},
      {INT_MIN, -2, 'G'},
  };
  for (const Case& c : cases) {
    int unit = 0;
    EXPECT_DOUBLE_EQ(s_filesize(c.n, unit), c.value) << c.n;
    EXPECT_EQ(unit, c.unit) << c.n;
  }
}

TEST(UnitToString, KnownAndUnknown) {
  EXPECT_STREQ(unit_to_string('B'), "B");
  EXPECT_STREQ(unit_to_string('K'), "KB");
  EXPECT_STREQ(unit_to_string('M'), "MB");
  EXPECT_STREQ(unit_to_string('G'), "GB");
  EXPECT_STREQ(unit_to_string('T'), "U");
}

// ---------------------------------------------------------------- time

tm_partial::component at(int v) {
  return {true, v};
}

// Local calendar time for the tests: year as written, month 1..12.
tm when(int year, int month, int day, int hour, int minute, int weekday = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_wday = weekday;
  return t;
}

tm_partial daily(int hour, int minute) {
  tm_partial p;
  p.hour = at(hour);
  p.minute = at(minute);
  return p;
}

TEST(AbsoluteTimeRange, LexicographicOverPresentComponents) {
  tm_partial start, end;
  start.year = at(108);
  start.month = at(2);
  start.day = at(10);
  start.hour = at(10);
  start.minute = at(0);
  end.year = at(108);
  end.month = at(2);
  end.day = at(12);
  end.hour = at(9);
  end.minute = at(30);
  struct Case {
    tm now;
    bool in;
  } cases[] = {
      {when(2008, 3, 11, 23, 59), true},   {when(2008, 3, 12, 9, 30), true},
      {when(2008, 3, 12, 9, 31), false},   {when(2008, 3, 10, 10, 0), true},
      {when(2008, 3, 10, 9, 59), false},   {when(2008, 3, 10, 11, 0), true},
      {when(2008, 2, 28, 12, 0), false},   {when(2008, 4, 1, 0, 0), false},
      {when(2007, 12, 31, 23, 59), false}, {when(2009, 1, 1, 0, 0), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(in_absolutetimerange(c.now, start, end), c.in)
        << c.now.tm_mon + 1 << "-" << c.now.tm_mday << " " << c.now.tm_hour << ":" << c.now.tm_min;
}

TEST(AbsoluteTimeRange, EmptyBoundsMatchEverything) {
  EXPECT_TRUE(in_absolutetimerange(when(2020, 1, 1, 0, 0), tm_partial{}, tm_partial{}));
}

struct RecurringCase {
  const char* label;
  tm_partial start, end;
  std::vector<std::pair<tm, bool>> probes;
};

TEST(RecurringTimeRange, Windows) {
  tm_partial weekday_fri, weekday_mon, month_nov, month_feb, year_2010, year_2005, min50, min10;
  weekday_fri.weekday = at(5);
  weekday_mon.weekday = at(1);
  month_nov.month = at(10);
  month_feb.month = at(1);
  year_2010.year = at(110);
  year_2005.year = at(105);
  min50.minute = at(50);
  min10.minute = at(10);
  tm_partial office_start = daily(9, 0), office_end = daily(17, 30);
  office_start.weekday = at(1);
  office_end.weekday = at(5);

  RecurringCase cases[] = {
      {"09:00-17:30",
       daily(9, 0),
       daily(17, 30),
       {{when(2020, 5, 5, 17, 30), true},
        {when(2020, 5, 5, 17, 31), false},
        {when(2020, 5, 5, 8, 59), false},
        {when(2020, 5, 5, 9, 0), true},
        {when(2021, 12, 25, 12, 0), true}}},
      {"22:00-06:00 across midnight",
       daily(22, 0),
       daily(6, 0),
       {{when(2020, 5, 5, 22, 0), true},
        {when(2020, 5, 5, 23, 59), true},
        {when(2020, 5, 6, 0, 0), true},
        {when(2020, 5, 6, 6, 0), true},
        {when(2020, 5, 6, 6, 1), false},
        {when(2020, 5, 6, 21, 59), false},
        {when(2020, 5, 6, 12, 0), false}}},
      {"22:30-22:10 wraps within its hour",
       daily(22, 30),
       daily(22, 10),
       {{when(2020, 5, 5, 22, 20), false},
        {when(2020, 5, 5, 22, 30), true},
        {when(2020, 5, 5, 22, 10), true},
        {when(2020, 5, 5, 3, 0), true}}},
      {"minute 50 to minute 10 of every hour",
       min50,
       min10,
       {{when(2020, 5, 5, 3, 55), true},
        {when(2020, 5, 5, 3, 5), true},
        {when(2020, 5, 5, 3, 30), false}}},
      {"Monday to Friday, 09:00-17:30",
       office_start,
       office_end,
       {{when(2020, 5, 4, 10, 0, 1), true},
        {when(2020, 5, 8, 17, 30, 5), true},
        {when(2020, 5, 9, 10, 0, 6), false},
        {when(2020, 5, 10, 10, 0, 0), false},
        {when(2020, 5, 6, 18, 0, 3), false}}},
      {"Friday to Monday",
       weekday_fri,
       weekday_mon,
       {{when(2020, 5, 8, 0, 0, 5), true},
        {when(2020, 5, 9, 0, 0, 6), true},
        {when(2020, 5, 10, 0, 0, 0), true},
        {when(2020, 5, 11, 0, 0, 1), true},
        {when(2020, 5, 12, 0, 0, 2), false},
        {when(2020, 5, 14, 0, 0, 4), false}}},
      {"November to February",
       month_nov,
       month_feb,
       {{when(2020, 11, 1, 0, 0), true},
        {when(2020, 1, 15, 0, 0), true},
        {when(2020, 2, 29, 0, 0), true},
        {when(2020, 3, 1, 0, 0), false},
        {when(2020, 10, 31, 0, 0), false}}},
      {"years never wrap",
       year_2010,
       year_2005,
       {{when(2012, 1, 1, 0, 0), false}, {when(2003, 1, 1, 0, 0), false}}},
      {"only a start",
       daily(12, 0),
       tm_partial{},
       {{when(2020, 1, 1, 11, 59), false}, {when(2020, 1, 1, 23, 59), true}}},
  };
  for (const RecurringCase& c : cases)
    for (const auto& [now, in] : c.probes)
      EXPECT_EQ(in_alltimerange(now, c.start, c.end), in)
          << c.label << " at " << now.tm_mon + 1 << "-" << now.tm_mday << " wday " << now.tm_wday
          << " " << now.tm_hour << ":" << now.tm_min;
}

TEST(CalendarNames, InRangeAndOut) {
  EXPECT_STREQ(month_name(1), "January");
  EXPECT_STREQ(month_name(12), "December");
  EXPECT_STREQ(month_name(0), "Invalid");
  EXPECT_STREQ(month_name(13), "Invalid");
  EXPECT_STREQ(weekday_name(1), "Sunday");
  EXPECT_STREQ(weekday_name(7), "Saturday");
  EXPECT_STREQ(weekday_name(0), "Invalid");
  EXPECT_STREQ(weekday_name(8), "Invalid");
}

TEST(Timeval, DifferencesAndOrder) {
  timeval a{10, 900000}, b{12, 100000};
  EXPECT_EQ(timeval_diff_us(a, b), 1200000);
  EXPECT_EQ(timeval_diff_us(b, a), -1200000);
  EXPECT_EQ(timeval_diff_ms(a, b), 1200);
  timeval far{5000000000LL, 0}, zero{0, 0};
  EXPECT_EQ(timeval_diff_us(zero, far), 5000000000000000LL);  // needs 64 bits
  EXPECT_EQ(timeval_cmp(a, b), -1);
  EXPECT_EQ(timeval_cmp(b, a), 1);
  EXPECT_EQ(timeval_cmp(a, a), 0);
  timeval c{10, 950000};
  EXPECT_EQ(timeval_cmp(a, c), -1);
}

TEST(Timeval, IntervalText) {
  struct Case {
    timeval t;
    const char* text;
  } cases[] = {
      {{0, 0}, "00:00:00.00"},
      {{3723, 450000}, "01:02:03.45"},
      {{90000, 999999}, "25:00:00.99"},
      {{-61, 0}, "-00:01:01.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(take(timeval_to_string(&c.t)), c.text);
  EXPECT_EQ(timeval_to_string(nullptr), nullptr);
}

class ShiftedClock : public testing::Test {
 protected:
  void SetUp() override { saved_ = gmtoffset; }
  void TearDown() override { gmtoffset = saved_; }
  int saved_ = 0;
};

TEST_F(ShiftedClock, UtcTimeAddsAndLocalMktimeSubtractsTheOffset) {
  gmtoffset = 7200;
  long out = 0;
  time_t before = std::time(nullptr);
  long shifted = utc_time(&out);
  time_t after = std::time(nullptr);
  EXPECT_EQ(out, shifted);
  EXPECT_GE(shifted, before + 7200);
  EXPECT_LE(shifted, after + 7200);
  EXPECT_GE(utc_time(nullptr), shifted);

  time_t t = 1700000000;
  tm local{};
  localtime_r(&t, &local);
  EXPECT_EQ(local_mktime(&local), t - 7200);
}

TEST(Base64, EncodingTable) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, DecodingStopsAtTheFirstInvalidGroup) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v!mFy", "foo"},       // a bad character spoils its whole group
      {"Zm9vYg==Zm9v", "foob"},  // padding ends the text
      {"Zm9vYmF", "foo"},        // an incomplete last group counts as invalid
      {"Zg=a", ""},              // padding followed by data
      {"=Zm9", ""},
      {"Zm9v Zm9v", "foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(SecretEquals, WholeValuesOnly) {
  EXPECT_TRUE(secret_equals("pw", "pw"));
  EXPECT_TRUE(secret_equals("", ""));
  EXPECT_FALSE(secret_equals("pw", "pw2"));
  EXPECT_FALSE(secret_equals("pw2", "pw"));
  EXPECT_FALSE(secret_equals("pw", ""));
  EXPECT_FALSE(secret_equals(std::string_view("p\0", 2), "p"));
}

}  // namespace
