#include "core/extension_point.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

int answers_zero(int) {
  calls.push_back("zero");
  return 0;
}
int answers_seven(int) {
  calls.push_back("seven");
  return 7;
}
int doubles(int n) {
  calls.push_back("doubles");
  return 2 * n;
}
void note_first(int n) {
  calls.push_back("first " + std::to_string(n));
}
void note_second(int n) {
  calls.push_back("second " + std::to_string(n));
}

class ExtensionPointTest : public ::testing::Test {
 protected:
  void SetUp() override { calls.clear(); }
};

TEST_F(ExtensionPointTest, AnEmptyPointGivesItsNeutralAnswer) {
  ExtensionPoint<int(int)> point;
  EXPECT_TRUE(point.empty());
  EXPECT_EQ(point.ask(-1, 5), -1);
  ExtensionPoint<void(int)> quiet;
  quiet.notify(3);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ExtensionPointTest, AskStopsAtTheFirstAnswerOtherThanNeutral) {
  ExtensionPoint<int(int)> point;
  ASSERT_TRUE(point.add(answers_zero));
  ASSERT_TRUE(point.add(answers_seven));
  ASSERT_TRUE(point.add(doubles));
  EXPECT_EQ(point.ask(0, 4), 7);
  EXPECT_EQ(calls, (std::vector<std::string>{"zero", "seven"}));
  // With another neutral the first function already answers.
  calls.clear();
  EXPECT_EQ(point.ask(7, 4), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"zero"}));
  // Nobody answering gives the neutral back after asking everyone.
  calls.clear();
  ASSERT_TRUE(point.remove(answers_seven));
  EXPECT_EQ(point.ask(0, 0), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"zero", "doubles"}));
}

TEST_F(ExtensionPointTest, NotifyCallsEveryFunctionInTheOrderAdded) {
  ExtensionPoint<void(int)> point;
  ASSERT_TRUE(point.add(note_second));
  ASSERT_TRUE(point.add(note_first));
  point.notify(9);
  EXPECT_EQ(calls, (std::vector<std::string>{"second 9", "first 9"}));
}

TEST_F(ExtensionPointTest, NullAndRepeatedFunctionsAreRefused) {
  ExtensionPoint<void(int)> point;
  EXPECT_FALSE(point.add(nullptr));
  ASSERT_TRUE(point.add(note_first));
  EXPECT_FALSE(point.add(note_first));
  point.notify(1);
  EXPECT_EQ(calls.size(), 1u) << "a function added twice still runs once";
  EXPECT_FALSE(point.remove(note_second));
  EXPECT_TRUE(point.remove(note_first));
  EXPECT_FALSE(point.remove(note_first));
  EXPECT_TRUE(point.empty());
}

}  // namespace
