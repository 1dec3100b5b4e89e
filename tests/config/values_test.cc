/*
 * Tests the value parsers behind configuration fields. They cover splitting comma lists, two-entry
 * couples, IPv4 dotted quads, IP ranges with open ends, CIDR blocks and IPv6, port ranges and
 * their lists, option lookup, whole-text number and file-size conversion, and profile_find. Bad
 * input is expected to throw ConfigError throughout. Table cases stream their input text into the
 * failure message, so a broken case names itself.
 */
#include "config/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Copies a StringList into a vector, so whole results compare with EXPECT_EQ.
std::vector<std::string> pieces(const StringList& list) {
  return {list.begin(), list.end()};
}

TEST(StringList, SplitsKeepingInnerAndLeadingEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},      {"a", {"a"}},         {"a,,b", {"a", "", "b"}}, {",a", {"", "a"}},
      {"a,", {"a"}}, {"a,b,", {"a", "b"}}, {"a, b", {"a", " b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(StringList(c.text, ',')), c.want) << c.text;
}

TEST(StringList, HasIsExactAndNeverFindsTheEmptyString) {
  // has compares whole entries and respects case, and the inner empty entry is never reported.
  StringList list("staff,,Admin", ',');
  EXPECT_TRUE(list.has("staff"));
  EXPECT_FALSE(list.has("admin"));
  EXPECT_FALSE(list.has("staf"));
  EXPECT_FALSE(list.has(""));
}

TEST(StringList, DisplayBuildsACommaList) {
  StringList list("a,bc", ',');
  char buffer[32] = {};
  char* at = buffer;
  for (const auto& entry : list) {
    StringList::display(entry, at);
    // display writes the entry followed by a comma, so the next entry starts size + 1 further on.
    // The zeroed buffer ends the string.
    at += entry.size() + 1;
  }
  EXPECT_STREQ(buffer, "a,bc,");
}

TEST(Couple, NeedsExactlyTwoEntries) {
  EXPECT_EQ(Couple("a,b").first(), "a");
  EXPECT_EQ(Couple("a,b").second(), "b");
  EXPECT_EQ(Couple(",b").first(), "");
  // "a," fails like a single entry, and three entries fail like one.
  for (const char* bad : {"", "a", "a,", "a,b,c"}) EXPECT_THROW(Couple{bad}, ConfigError) << bad;
}

TEST(Address, ConvertsDottedQuadsAndRejectsTheRest) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"10.0.0.1", 0x0A000001u},   {"   192.168.1.255", 0xC0A801FFu}, {"1.2.3.4.", 0x01020304u},
      {"1..2.3", 0x01000203u},     {"255.255.255.255", 0xFFFFFFFFu},  {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt}, {"1.2.3.4 ", std::nullopt},        {"localhost", std::nullopt},
      {"::1", std::nullopt},       {"1.2.3.4.5", std::nullopt},       {"1.2.3.-1", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.want)
      EXPECT_EQ(address_to_int(c.text), *c.want) << c.text;
    else
      EXPECT_THROW(address_to_int(c.text), ConfigError) << c.text;
  }
}

TEST(IpRange, OpenEndsReachTheEdgesOfTheSpace) {
  IpRange low("-10.255.255.255");
  EXPECT_TRUE(low.has("0.0.0.0"));
  EXPECT_TRUE(low.has("10.255.255.255"));
  EXPECT_FALSE(low.has("11.0.0.0"));
  EXPECT_FALSE(low.has("::1")) << "an IPv4 range holds no IPv6 address";
  IpRange high("192.168.1.0-");
  EXPECT_FALSE(high.has("192.168.0.255"));
  EXPECT_TRUE(high.has("255.255.255.255"));
  EXPECT_FALSE(high.has("ffff::1"));
  IpRange all("");
  EXPECT_TRUE(all.has("0.0.0.0"));
  EXPECT_TRUE(all.has("255.255.255.255"));
  // A range written high to low holds nothing.
  IpRange backwards("10.0.0.9-10.0.0.1");
  EXPECT_FALSE(backwards.has("10.0.0.5"));
  EXPECT_THROW(IpRange("10.0.0.1-10.0.0"), ConfigError);
  // Open ends work in IPv6 too, reaching all ones above and :: below.
  IpRange v6_high("fd00::-");
  EXPECT_TRUE(v6_high.has("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_FALSE(v6_high.has("fc00::1"));
  IpRange v6_low("-::1");
  EXPECT_TRUE(v6_low.has("::"));
  EXPECT_FALSE(v6_low.has("::2"));
}

TEST(IpRange, HoldsIpv6AndCidrBlocks) {
  struct Case {
    const char* range;
    const char* address;
    bool want;
  } cases[] = {
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "FDFF:FFFF::FFFF", true},
      {"fd00::/8", "fc00::1", false},
      {"fd00::/8", "fe00::", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::1:0/112", "2001:db8::1:ffff", true},
      {"2001:db8::1:0/112", "2001:db8::2:0", false},
      {"2001:db8::5-2001:db8::9", "2001:db8::7", true},
      {"2001:db8::5-2001:db8::9", "2001:db8::a", false},
      {"::/0", "1.2.3.4", true},
      // Bits below the prefix are ignored, as a written host inside the block means the block.
      {"10.1.2.3/8", "10.200.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::1", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      // An IPv4 client seen through an IPv6 socket is the IPv4 client.
      {"1.2.3.0-1.2.3.255", "::ffff:1.2.3.4", true},
      {"1.2.3.0/24", "::ffff:1.2.3.4", true},
      {"1.2.3.4", "::ffff:102:304", true},
      {"1.2.3.0/24", "::ffff:1.2.4.4", false},
      {"::ffff:0:0/96", "9.9.9.9", true},
      // The IPv4-compatible form (::a.b.c.d) is no IPv4 address.
      {"1.2.3.4", "::1.2.3.4", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IpRange(c.range).has(c.address), c.want) << c.range << " " << c.address;
}

TEST(IpRange, RefusesWhatIsNoRange) {
  // Refused forms: prefixes past 32 or 128, and empty, negative, suffixed, blank-led or
  // zero-padded prefixes. Also refused: ends from different families, a zone suffix, too few
  // groups, an unclosed bracket and a bad hex digit.
  for (const char* bad :
       {"::1/129", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "fd00::/ 8",
        "1.2.3.4-::1", "::1-1.2.3.4", "fe80::1%eth0", "1:2:3", "[::1", "gg::1", "10.0.0.0/0008"})
    EXPECT_THROW(IpRange{bad}, ConfigError) << bad;
}

TEST(IpRangeList, ParsesBlankAfterCommaButNotBeforeIt) {
  // A blank after the comma is accepted, and text_get returns the text as written.
  IpRangeList list("10.0.0.1, 10.0.0.5-10.0.0.9");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.text_get(), "10.0.0.1, 10.0.0.5-10.0.0.9");
  struct Case {
    const char* address;
    bool want;
  } cases[] = {{"10.0.0.1", true}, {"10.0.0.2", false},  {"10.0.0.5", true},
               {"10.0.0.9", true}, {"10.0.0.10", false}, {" 10.0.0.7", true}};
  for (const auto& c : cases) EXPECT_EQ(list.has(c.address), c.want) << c.address;
  // A blank before the comma is refused.
  EXPECT_THROW(IpRangeList("10.0.0.1 ,10.0.0.2"), ConfigError);
}

TEST(IpRangeList, EmptyListMatchesEverythingButNamesStillThrow) {
  IpRangeList empty("");
  EXPECT_TRUE(empty.empty());
  // An empty list places no limit.
  EXPECT_TRUE(empty.has("1.2.3.4"));
  IpRangeList one("1.2.3.4");
  // A text that is no address throws even on lookup, instead of giving false.
  EXPECT_THROW(one.has("www.example.org"), ConfigError);
  EXPECT_THROW(one.has("::1%lo"), ConfigError);
  EXPECT_THROW(one.has(":::1"), ConfigError);
  // ::1 is a valid address outside the list, so the result is just false.
  EXPECT_FALSE(one.has("::1"));
}

TEST(IpRangeList, MixesFamilies) {
  IpRangeList list("127.0.0.1, ::1/128, fd00::/8, 10.0.0.0/8");
  ASSERT_EQ(list.size(), 4u);
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},       {"::1", true},        {"fd00::abcd", true},   {"10.9.8.7", true},
      {"::ffff:10.9.8.7", true}, {"127.0.0.2", false}, {"2001:db8::1", false}, {"::2", false}};
  for (const auto& c : cases) EXPECT_EQ(list.has(c.address), c.want) << c.address;
}

TEST(PortRange, BoundsAndForms) {
  // A single number sets both bounds.
  PortRange single("443");
  EXPECT_EQ(single.low, 443);
  EXPECT_EQ(single.high, 443);
  PortRange range("8000-8100");
  EXPECT_TRUE(range.has(8050));
  EXPECT_FALSE(range.has(8101));
  // A reversed range holds nothing.
  EXPECT_FALSE(PortRange("90-80").has(85));
  // Ports must lie within 1 to 65535, and both ends must be present.
  for (const char* bad : {"0", "65536", "80-", "-80", "", "http", "80x"})
    EXPECT_THROW(PortRange{bad}, ConfigError) << bad;
}

TEST(PortRangeList, EmptyListAllowsEveryPort) {
  EXPECT_TRUE(PortRangeList("").has(80));
  // 1-1 admits only port 1.
  EXPECT_FALSE(PortRangeList("1-1").has(80));
  PortRangeList list("443,563");
  EXPECT_TRUE(list.has(563));
  EXPECT_FALSE(list.has(8443));
  EXPECT_THROW(PortRangeList("443,x"), ConfigError);
}

TEST(StringSelectVector, CaseIndexofIgnoresCase) {
  StringSelectVector options;
  options.emplace_back("no", "No", "", false);
  options.emplace_back("yes", "Yes", "", true);
  // case_indexof ignores case, unlike the selection match in the field tests, and an unknown text
  // throws.
  EXPECT_EQ(options.case_indexof("YES"), 1);
  EXPECT_EQ(options.case_indexof("no"), 0);
  EXPECT_THROW(options.case_indexof("maybe"), ConfigError);
  // reset clears every selected mark.
  options.reset();
  EXPECT_FALSE(options[1].selected);
}

TEST(Numbers, WholeTextConversions) {
  // Empty text reads as 0 and leading blanks are skipped, but any trailing text, even a blank,
  // throws.
  EXPECT_EQ(string_to_int(""), 0);
  EXPECT_EQ(string_to_int(" 12"), 12);
  EXPECT_EQ(string_to_int("-7"), -7);
  EXPECT_THROW(string_to_int("12abc"), ConfigError);
  EXPECT_THROW(string_to_int("12 "), ConfigError);
  // Too large a value gives INT32_MAX instead of throwing.
  EXPECT_EQ(string_to_int("99999999999999999999"), INT32_MAX);
  EXPECT_EQ(string_to_uint("4000000000"), 4000000000u);
  // -1 and too large a value both give 4294967295, the largest 32-bit unsigned value.
  EXPECT_EQ(string_to_uint("-1"), 4294967295u);
  EXPECT_EQ(string_to_uint("99999999999"), 4294967295u);
  EXPECT_THROW(string_to_uint("1.5"), ConfigError);
  EXPECT_DOUBLE_EQ(string_to_double("1.25"), 1.25);
  EXPECT_DOUBLE_EQ(string_to_double(""), 0.0);
  EXPECT_THROW(string_to_double("1.5x"), ConfigError);
}

TEST(Numbers, FileSizesWithUnits) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"120", 120u},
      {"10K", 10240u},
      {"10 kb", 10240u},
      {"10kbit", 10240u},
      {"3M", 3145728u},
      {"2 mbit", 2097152u},
      {"1g", 1073741824u},
      {"4g", 0u},
      {"3 mb and more", 3145728u},
      {"1.5M", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"5 bytes", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.want)
      EXPECT_EQ(string_to_filesize(c.text), *c.want) << c.text;
    else
      EXPECT_THROW(string_to_filesize(c.text), ConfigError) << c.text;
  }
  // The 64-bit form holds 4g whole, and 4294967295 × 2^30 still fits.
  EXPECT_EQ(string_to_longfilesize("4g"), 4294967296ull);
  EXPECT_EQ(string_to_longfilesize("4294967295 GB"), 4294967295ull * 1073741824ull);
  EXPECT_THROW(string_to_longfilesize("1.5M"), ConfigError);
}

TEST(ProfileFind, SelectorRules) {
  struct Case {
    const char* have;
    const char* want;
    int expected;
  };
  // have is the list held and want the selector. An empty selector admits anything. A lone
  // negation admits a non-empty list without that name: c with !a gives 1, while the empty list
  // gives 0. Matching respects case, so A misses a.
  const Case cases[] = {
      {"", "", 1},        {"a", "", 1},     {"", "a", 0},     {"", "!a", 0},
      {"a", "a,b", 1},    {"b", "a,b", 1},  {"c", "a,b", 0},  {"c", "!a", 1},
      {"a", "!a", 0},     {"a", "!a,b", 0}, {"b", "!a,b", 1}, {"c", "!a,b", 1},
      {"b,a", "b,!a", 1}, {"A", "a", 0},    {"!a", "!a", 1},  {"x", "!!x", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profile_find(StringList(c.have, ','), StringList(c.want, ',')), c.expected)
        << "have=" << c.have << " want=" << c.want;
  }
}

}  // namespace
