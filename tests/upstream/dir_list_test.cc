#include "upstream/dir_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// 2024-06-15 12:00:00 UTC: the "now" that dates without a year are read against.
constexpr time_t kNow = 1718452800;

std::string utc(time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// ---------------------------------------------------------------- dir_list_parse

struct LineCase {
  const char* line;
  bool parsed;
  const char* name = "";
  bool directory = false;
  std::uint64_t size = 0;
  const char* date = "";
  const char* owner = "";
};

class ParseLine : public testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, GivesTheEntryOrSkipsTheLine) {
  const LineCase& t = GetParam();
  const DirList list = dir_list_parse(t.line, kNow);
  if (!t.parsed) {
    EXPECT_TRUE(list.empty()) << t.line;
    return;
  }
  ASSERT_EQ(list.size(), 1u) << t.line;
  EXPECT_EQ(list[0].name, t.name);
  EXPECT_EQ(list[0].directory, t.directory);
  EXPECT_EQ(list[0].size, t.size);
  EXPECT_EQ(utc(list[0].when), t.date);
  EXPECT_EQ(list[0].owner, t.owner);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    testing::Values(LineCase{"-rw-r--r--    1 1000     1000         1234 Jan 05  2021 notes.txt",
                             true, "notes.txt", false, 1234, "2021-01-05 00:00", "1000"},
                    LineCase{"drwxr-xr-x    2 ftp      ftp          4096 Jun 01 10:30 pub", true,
                             "pub/", true, 4096, "2024-06-01 10:30", "ftp"},
                    // A time in place of a year that would lie in the future is last year's.
                    LineCase{"-rw-r--r--    1 ftp      ftp             7 Dec 24 18:00 xmas", true,
                             "xmas", false, 7, "2023-12-24 18:00", "ftp"},
                    LineCase{"lrwxrwxrwx    1 0 0 11 Mar 03  2020 latest -> pub/v1.tar", true,
                             "latest", false, 11, "2020-03-03 00:00", "0"},
                    // Blanks inside a name are the name's own.
                    LineCase{"-rw-r--r-- 1 a b 5 Feb 02  2022 two  blanks here", true,
                             "two  blanks here", false, 5, "2022-02-02 00:00", "a"},
                    LineCase{"01-15-24  10:30AM       <DIR>          Program Files", true,
                             "Program Files/", true, 0, "2024-01-15 10:30", "0"},
                    LineCase{"12-31-99  11:59PM              123456 report.doc\r", true,
                             "report.doc", false, 123456, "1999-12-31 23:59", "0"},
                    // Five to eight columns: neither form.
                    LineCase{"-rw-r--r-- 1 a b 5", false},
                    LineCase{"-rw-r--r-- 1 a b 5 Feb 02 2022", false},
                    LineCase{"-rw-r--r-- 1 a b 5 Feb 02 -> x y z", false},
                    // A size that is not a number, a date that is not one.
                    LineCase{"-rw-r--r-- 1 a b big Feb 02  2022 file", false},
                    LineCase{"-rw-r--r-- 1 a b 5 Foo 02  2022 file", false},
                    LineCase{"01-15-24  25:30XM  <DIR>  bad", false}, LineCase{"total 48", false},
                    LineCase{"TOTAL 1", false}, LineCase{"", false}));

TEST(DirListParse, KeepsListingOrderAndCutsNamesAtLineEnds) {
  const DirList list = dir_list_parse(
      "total 8\r\n"
      "-rw-r--r-- 1 a b 1 Jan 01  2020 b\r\n"
      "\r\n"
      "garbage line\r\n"
      "-rw-r--r-- 1 a b 2 Jan 01  2020 a\rINJECTED\n",
      kNow);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "b");
  EXPECT_EQ(list[1].name, "a");
}

TEST(DirListParse, CutsOverlongNames) {
  const std::string name(kDirNameMax + 100, 'n');
  const DirList list = dir_list_parse("-rw-r--r-- 1 a b 1 Jan 01  2020 " + name, kNow);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name.size(), kDirNameMax);
}

// ---------------------------------------------------------------- sort and filter

DirList sample() {
  return dir_list_parse(
      "-rw-r--r-- 1 a b 300 Jan 03  2020 beta\n"
      "drwxr-xr-x 1 a b 4096 Jan 01  2020 Zeta\n"
      "-rw-r--r-- 1 a b 100 Jan 02  2020 alpha\n"
      "-rw-r--r-- 1 a b 100 Jan 04  2020 Gamma\n"
      "drwxr-xr-x 1 a b 10 Jan 05  2020 delta\n",
      kNow);
}

std::vector<std::string> names(const DirList& list) {
  std::vector<std::string> out;
  for (const DirEntry& e : list) out.push_back(e.name);
  return out;
}

struct SortCase {
  bool descending;
  DirField field;
  std::vector<std::string> order;
};

class Sort : public testing::TestWithParam<SortCase> {};

TEST_P(Sort, OrdersStably) {
  DirList list = sample();
  dir_list_sort(list, GetParam().descending, GetParam().field);
  EXPECT_EQ(names(list), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Sort,
    testing::Values(
        SortCase{false, DirField::name, {"alpha", "beta", "delta/", "Gamma", "Zeta/"}},
        SortCase{true, DirField::name, {"Zeta/", "Gamma", "delta/", "beta", "alpha"}},
        // Directories first ascending; equal sizes keep their listing order either way.
        SortCase{false, DirField::size, {"delta/", "Zeta/", "alpha", "Gamma", "beta"}},
        SortCase{true, DirField::size, {"beta", "alpha", "Gamma", "Zeta/", "delta/"}},
        SortCase{false, DirField::date, {"Zeta/", "alpha", "beta", "Gamma", "delta/"}},
        SortCase{true, DirField::date, {"delta/", "Gamma", "beta", "alpha", "Zeta/"}},
        SortCase{false, DirField::none, {"beta", "Zeta/", "alpha", "Gamma", "delta/"}},
        SortCase{true, static_cast<DirField>(7), {"beta", "Zeta/", "alpha", "Gamma", "delta/"}}));

TEST(DirListFilter, KeepsMatchingNamesIgnoringCase) {
  DirList list = sample();
  EXPECT_TRUE(dir_list_filter(list, "^(A|g)"));
  EXPECT_EQ(names(list), (std::vector<std::string>{"alpha", "Gamma"}));
}

TEST(DirListFilter, InvalidPatternLeavesTheList) {
  DirList list = sample();
  EXPECT_FALSE(dir_list_filter(list, "(unclosed"));
  EXPECT_EQ(list.size(), 5u);
}

// ---------------------------------------------------------------- modes

struct ModeCase {
  const char* text;
  unsigned mode;
};

class Mode : public testing::TestWithParam<ModeCase> {};

TEST_P(Mode, ParsesAndCreatesTheSameText) {
  EXPECT_EQ(mode_parse(GetParam().text), GetParam().mode);
  std::string back = mode_create(GetParam().mode);
  std::string text = GetParam().text;
  text[0] = '-';
  EXPECT_EQ(back, text);
}

INSTANTIATE_TEST_SUITE_P(Modes, Mode,
                         testing::Values(ModeCase{"-rw-r--r--", 0644}, ModeCase{"drwxr-xr-x", 0755},
                                         ModeCase{"-rwsr-xr-x", 04755},
                                         ModeCase{"-rwSr--r--", 04644},
                                         ModeCase{"-rwxr-sr-x", 02755},
                                         ModeCase{"drwxrwxrwt", 01777},
                                         ModeCase{"drwxrwxr-T", 01774}, ModeCase{"----------", 0}));

TEST(Mode, ShortTextIsNoMode) {
  EXPECT_EQ(mode_parse("-rwxrwxrw"), 0u);
  EXPECT_EQ(mode_parse(""), 0u);
}

// ---------------------------------------------------------------- PORT and PASV addresses

TEST(FtpPort, CreatesAndParsesBack) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.10.200", &a.sin_addr);
  a.sin_port = htons(50001);
  EXPECT_EQ(ftpport_create(a), "192,168,10,200,195,81");
  const std::optional<sockaddr_in> back = ftpport_parse("192,168,10,200,195,81");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sin_addr.s_addr, a.sin_addr.s_addr);
  EXPECT_EQ(back->sin_port, a.sin_port);
}

class FtpPortRefused : public testing::TestWithParam<const char*> {};

TEST_P(FtpPortRefused, IsNoAddress) {
  EXPECT_FALSE(ftpport_parse(GetParam())) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Texts, FtpPortRefused,
                         testing::Values("127,0,0,1,4", "127,0,0,1,4,5,6", "127,0,0,1,256,1",
                                         "127,0,0,1,4,-5", "127,0,0,1,4,5)", " 127,0,0,1,4,5",
                                         "127,,0,1,4,5", "127,0,0,1,4,", "127,0,0,1,0,0",
                                         "127,0,0,1,0004,5", "a,b,c,d,e,f", ""));

}  // namespace
