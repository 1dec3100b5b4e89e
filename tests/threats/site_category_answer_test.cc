#include "threats/site_category_answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// dnsmasq's answer to an MX query for news.example.cat.test with the records (sports, 7) and
// (news, 30): both exchanges are single labels, both owners point back at the question.
const std::vector<uint8_t> kAnswer = {
    0x12, 0x34, 0x85, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x6e,
    0x65, 0x77, 0x73, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x61,
    0x74, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00, 0x0f, 0x00, 0x01, 0xc0, 0x0c, 0x00,
    0x0f, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x07, 0x06, 0x73, 0x70,
    0x6f, 0x72, 0x74, 0x73, 0x00, 0xc0, 0x0c, 0x00, 0x0f, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x08, 0x00, 0x1e, 0x04, 0x6e, 0x65, 0x77, 0x73, 0x00};
constexpr size_t kSecondRecord = 61;  // where the (news, 30) record starts

int parse(const std::vector<uint8_t>& message, SiteScores& scores) {
  scores.fill(0);
  return mx_answer_scores(message.data(), message.size(), scores);
}

TEST(MxAnswerTest, EveryCategoryRecordSetsItsScore) {
  SiteScores scores{};
  EXPECT_EQ(parse(kAnswer, scores), 2);
  EXPECT_EQ(scores[static_cast<size_t>(site_category_slot("news"))], 30);
  EXPECT_EQ(scores[static_cast<size_t>(site_category_slot("sports"))], 7);
  int others = 0;
  for (int s : scores) others += s;
  EXPECT_EQ(others, 37);
}

TEST(MxAnswerTest, AMessageCutAnywhereIsReadOnlyAsFarAsItGoes) {
  // Each record is taken whole or not at all; no length reads past the end (the sanitizer
  // build checks the reads themselves).
  for (size_t length = 0; length < kAnswer.size(); ++length) {
    std::vector<uint8_t> cut(kAnswer.begin(), kAnswer.begin() + static_cast<long>(length));
    SiteScores scores{};
    const int found = parse(cut, scores);
    EXPECT_EQ(found, length >= kSecondRecord ? 1 : 0) << length;
  }
}

TEST(MxAnswerTest, NamesThatLoopOrPointOutsideAreRefused) {
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      // The first record's exchange points at itself.
      {"pointer loop", 53, {0xc0, 53}},
      // The exchange points past the end of the message.
      {"pointer outside", 53, {0xc0, 0xff}},
      // A label kind no server sends (0x40).
      {"extended label", 53, {0x46}},
      // A label longer than what is left.
      {"label past the end", 53, {0x3f}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> message = kAnswer;
    std::copy(c.bytes.begin(), c.bytes.end(), message.begin() + static_cast<long>(c.at));
    SiteScores scores{};
    // The broken record is not counted; the other one still is.
    EXPECT_EQ(parse(message, scores), 1) << c.what;
    EXPECT_EQ(scores[static_cast<size_t>(site_category_slot("news"))], 30) << c.what;
    EXPECT_EQ(scores[static_cast<size_t>(site_category_slot("sports"))], 0) << c.what;
  }
}

TEST(MxAnswerTest, OnlyWholeCategoryNamesCount) {
  std::vector<uint8_t> message = kAnswer;
  message[54] = 'S';  // "Sports": names are exact
  SiteScores scores{};
  EXPECT_EQ(parse(message, scores), 1);
  EXPECT_EQ(scores[static_cast<size_t>(site_category_slot("sports"))], 0);
  // A record of another type is skipped by its length, and the next one still read.
  message = kAnswer;
  message[42] = 0x05;  // the first record becomes a CNAME
  EXPECT_EQ(parse(message, scores), 1);
  EXPECT_EQ(scores[static_cast<size_t>(site_category_slot("news"))], 30);
}

TEST(MxAnswerTest, AnExchangeRunningIntoTheNextRecordIsRefused) {
  std::vector<uint8_t> message = kAnswer;
  message[50] = 0x04;  // the first record's data length no longer covers "sports"
  SiteScores scores{};
  parse(message, scores);
  EXPECT_EQ(scores[static_cast<size_t>(site_category_slot("sports"))], 0);
}

TEST(MxAnswerTest, TheCategoryTable) {
  EXPECT_EQ(site_category_slot("ads"), 0);
  EXPECT_EQ(site_category_slot("news"), 21);
  EXPECT_EQ(site_category_slot("business"), 30);
  EXPECT_EQ(site_category_slot("News"), -1);
  EXPECT_EQ(site_category_slot(""), -1);
}

}  // namespace
