#include "config/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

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
    at += entry.size() + 1;
  }
  EXPECT_STREQ(buffer, "a,bc,");
}

TEST(Couple, NeedsExactlyTwoEntries) {
  EXPECT_EQ(Couple("a,b").first(), "a");
  EXPECT_EQ(Couple("a,b").second(), "b");
  EXPECT_EQ(Couple(",b").first(), "");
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
  EXPECT_EQ(low.start, 0u);
  EXPECT_EQ(low.end, 0x0AFFFFFFu);
  IpRange high("192.168.1.0-");
  EXPECT_EQ(high.start, 0xC0A80100u);
  EXPECT_EQ(high.end, 0xFFFFFFFFu);
  IpRange all("");
  EXPECT_TRUE(all.has("0.0.0.0"));
  EXPECT_TRUE(all.has("255.255.255.255"));
  IpRange backwards("10.0.0.9-10.0.0.1");
  EXPECT_FALSE(backwards.has("10.0.0.5"));
  EXPECT_THROW(IpRange("10.0.0.1-10.0.0"), ConfigError);
}

TEST(IpRangeList, ParsesBlankAfterCommaButNotBeforeIt) {
  IpRangeList list("10.0.0.1, 10.0.0.5-10.0.0.9");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.text_get(), "10.0.0.1, 10.0.0.5-10.0.0.9");
  struct Case {
    const char* address;
    bool want;
  } cases[] = {{"10.0.0.1", true}, {"10.0.0.2", false},  {"10.0.0.5", true},
               {"10.0.0.9", true}, {"10.0.0.10", false}, {" 10.0.0.7", true}};
  for (const auto& c : cases) EXPECT_EQ(list.has(c.address), c.want) << c.address;
  EXPECT_THROW(IpRangeList("10.0.0.1 ,10.0.0.2"), ConfigError);
}

TEST(IpRangeList, EmptyListMatchesEverythingButNamesStillThrow) {
  IpRangeList empty("");
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.has("1.2.3.4"));
  IpRangeList one("1.2.3.4");
  EXPECT_THROW(one.has("www.example.org"), ConfigError);
  EXPECT_THROW(one.has("::1"), ConfigError);
}

TEST(PortRange, BoundsAndForms) {
  PortRange single("443");
  EXPECT_EQ(single.low, 443);
  EXPECT_EQ(single.high, 443);
  PortRange range("8000-8100");
  EXPECT_TRUE(range.has(8050));
  EXPECT_FALSE(range.has(8101));
  EXPECT_FALSE(PortRange("90-80").has(85));
  for (const char* bad : {"0", "65536", "80-", "-80", "", "http", "80x"})
    EXPECT_THROW(PortRange{bad}, ConfigError) << bad;
}

TEST(PortRangeList, EmptyListAllowsEveryPort) {
  EXPECT_TRUE(PortRangeList("").has(80));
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
  EXPECT_EQ(options.case_indexof("YES"), 1);
  EXPECT_EQ(options.case_indexof("no"), 0);
  EXPECT_THROW(options.case_indexof("maybe"), ConfigError);
  options.reset();
  EXPECT_FALSE(options[1].selected);
}

TEST(Numbers, WholeTextConversions) {
  EXPECT_EQ(string_to_int(""), 0);
  EXPECT_EQ(string_to_int(" 12"), 12);
  EXPECT_EQ(string_to_int("-7"), -7);
  EXPECT_THROW(string_to_int("12abc"), ConfigError);
  EXPECT_THROW(string_to_int("12 "), ConfigError);
  EXPECT_EQ(string_to_int("99999999999999999999"), INT32_MAX);
  EXPECT_EQ(string_to_uint("4000000000"), 4000000000u);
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
  EXPECT_EQ(string_to_longfilesize("4g"), 4294967296ull);
  EXPECT_EQ(string_to_longfilesize("4294967295 GB"), 4294967295ull * 1073741824ull);
  EXPECT_THROW(string_to_longfilesize("1.5M"), ConfigError);
}

}  // namespace
