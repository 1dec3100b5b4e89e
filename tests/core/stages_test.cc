/*
 * Tests the stage table. Functions registered for a stage are either asked in registration order
 * until one returns something other than the neutral value the caller passes, or all notified in
 * order. Each registered function records what it saw in the shared `calls` vector, which SetUp
 * clears and the tests compare against. The table belongs to the whole process, so SetUp asserts
 * it starts empty and TearDown removes every function any test may add.
 */
#include "core/stages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/sides.h"

namespace {

// What the registered functions saw, in call order.
std::vector<std::string> calls;

// Returns 1, which differs from the neutral 0 most redirect tests pass, so asking stops here.
int redirect_answers(CONNECTION_T*, Side side) {
  calls.push_back(side == Side::response ? "answers the response" : "answers the request");
  return 1;
}
// Returns 0, equal to the neutral value most tests pass, so asking moves on to the next function.
int redirect_passes(CONNECTION_T*, Side) {
  calls.push_back("passes");
  return 0;
}
void count_first(CONNECTION_T*, const char* group, const char* counter) {
  calls.push_back(std::string("first ") + group + "/" + counter);
}
void count_second(CONNECTION_T*, const char* group, const char*) {
  calls.push_back(std::string("second ") + group);
}
// Answers with whether a connection was given, so one function can give either answer: at the
// second diagnostic ask the neutral value is true and the null connection makes it answer false.
bool page_answers(CONNECTION_T* c, const char* command) {
  calls.push_back(command);
  return c != nullptr;
}

// The table is the process's one table: each test leaves it as it found it.
class StagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    ASSERT_TRUE(stage_table().entries().empty());
  }
  // Removing a function that is not registered just returns false (see the refusal test), so
  // TearDown may remove all five whichever ones the test added.
  void TearDown() override {
    stage_remove<Stage::redirect>(redirect_answers);
    stage_remove<Stage::redirect>(redirect_passes);
    stage_remove<Stage::stats_count>(count_first);
    stage_remove<Stage::stats_count>(count_second);
    stage_remove<Stage::diagnostic_page>(page_answers);
  }
};

TEST_F(StagesTest, AnEmptyStageGivesItsNeutralAnswerAndCallsNothing) {
  EXPECT_EQ(stage_ask<Stage::redirect>(0, nullptr, Side::request), 0);
  // With nothing registered, the caller's own neutral value comes back, here -1.
  EXPECT_EQ(stage_ask<Stage::ftp_request>(-1, nullptr), -1);
  EXPECT_FALSE(stage_ask<Stage::diagnostic_page>(false, nullptr, "limits"));
  stage_notify<Stage::stats_count>(nullptr, "requests", "http");
  EXPECT_FALSE(stage_registered(Stage::ftp_request));

  // Another stage's functions are not this stage's.
  ASSERT_TRUE(stage_add<Stage::redirect>(redirect_answers));
  EXPECT_FALSE(stage_registered(Stage::header_filter));
  stage_notify<Stage::stats_count>(nullptr, "requests", "http");
  EXPECT_TRUE(calls.empty());
}

TEST_F(StagesTest, TheFirstRegisteredFunctionAnswersWithTheCallersArguments) {
  ASSERT_TRUE(stage_add<Stage::redirect>(redirect_passes));
  ASSERT_TRUE(stage_add<Stage::redirect>(redirect_answers));
  EXPECT_TRUE(stage_registered(Stage::redirect));
  // With neutral 7, the 0 from redirect_passes is itself an answer, so asking stops at the first
  // function and redirect_answers never runs.
  EXPECT_EQ(stage_ask<Stage::redirect>(7, nullptr, Side::response), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"passes"}));

  // Removing the first lets the next one answer.
  calls.clear();
  ASSERT_TRUE(stage_remove<Stage::redirect>(redirect_passes));
  EXPECT_EQ(stage_ask<Stage::redirect>(7, nullptr, Side::response), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"answers the response"}));

  // The address of `calls` only serves as some non-null connection; page_answers never
  // dereferences it.
  CONNECTION_T* some = reinterpret_cast<CONNECTION_T*>(&calls);
  ASSERT_TRUE(stage_add<Stage::diagnostic_page>(page_answers));
  EXPECT_TRUE(stage_ask<Stage::diagnostic_page>(false, some, "proxytest"));
  EXPECT_FALSE(stage_ask<Stage::diagnostic_page>(true, nullptr, "limits"));
}

TEST_F(StagesTest, AskingGoesPastFunctionsThatGiveTheNeutralAnswer) {
  // Each page knows its own commands: one that does not know "limits" passes it on.
  ASSERT_TRUE(stage_add<Stage::redirect>(redirect_passes));
  ASSERT_TRUE(stage_add<Stage::redirect>(redirect_answers));
  // Neutral 0: redirect_passes returns 0, so the stage goes on, and redirect_answers returns 1,
  // which becomes the result.
  EXPECT_EQ(stage_ask<Stage::redirect>(0, nullptr, Side::response), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"passes", "answers the response"}));

  // When every function gives the neutral answer, so does the stage.
  calls.clear();
  ASSERT_TRUE(stage_remove<Stage::redirect>(redirect_answers));
  EXPECT_EQ(stage_ask<Stage::redirect>(0, nullptr, Side::response), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"passes"}));
}

TEST_F(StagesTest, NotificationsReachEveryFunctionInRegistrationOrder) {
  ASSERT_TRUE(stage_add<Stage::stats_count>(count_second));
  ASSERT_TRUE(stage_add<Stage::stats_count>(count_first));
  // The stage hands `host` on as the counter argument: count_first records it and count_second
  // ignores it.
  char host[] = "example.test";
  stage_notify<Stage::stats_count>(nullptr, "hosts", host);
  EXPECT_EQ(calls, (std::vector<std::string>{"second hosts", "first hosts/example.test"}));
}

TEST_F(StagesTest, NullAndRepeatedRegistrationsAreRefused) {
  EXPECT_FALSE(stage_add<Stage::redirect>(nullptr));
  ASSERT_TRUE(stage_add<Stage::redirect>(redirect_answers));
  EXPECT_FALSE(stage_add<Stage::redirect>(redirect_answers));
  // The refused duplicate added no entry.
  EXPECT_EQ(stage_table().entries().size(), 1u);
  EXPECT_FALSE(stage_remove<Stage::redirect>(redirect_passes));
  EXPECT_TRUE(stage_remove<Stage::redirect>(redirect_answers));
  EXPECT_FALSE(stage_remove<Stage::redirect>(redirect_answers));
  EXPECT_FALSE(stage_registered(Stage::redirect));
}

}  // namespace
