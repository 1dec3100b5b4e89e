#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/filebuf.h"
#include "core/hooks.h"
#include "http/connection.h"
#include "http/processors.h"
#include "http/protocol.h"

namespace {

// What the registered functions saw, in call order.
std::vector<std::string> calls;
CONNECTION_T* seen_connection = nullptr;
Filebuf* seen_buffer = nullptr;
void* seen_first = nullptr;
void* seen_second = nullptr;
// The results the recording functions give; set per test.
int result_a = 0;
int result_b = 0;
int result_c = 0;

int proc_a(CONNECTION_T* c, Filebuf* b) {
  calls.push_back("a");
  seen_connection = c;
  seen_buffer = b;
  return result_a;
}
int proc_b(CONNECTION_T*, Filebuf*) {
  calls.push_back("b");
  return result_b;
}
int proc_c(CONNECTION_T*, Filebuf*) {
  calls.push_back("c");
  return result_c;
}

int hook_a(void* first, void* second) {
  calls.push_back("a");
  seen_first = first;
  seen_second = second;
  return result_a;
}
int hook_b(void*, void*) {
  calls.push_back("b");
  return result_b;
}

int proto_http(CONNECTION_T*) {
  calls.push_back("http");
  return 7;
}
int proto_other(CONNECTION_T*) {
  calls.push_back("other");
  return 3;
}

class RegistriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    seen_connection = nullptr;
    seen_buffer = nullptr;
    seen_first = seen_second = nullptr;
    result_a = result_b = result_c = 0;
  }
};

TEST_F(RegistriesTest, EmptyStagesGiveTheirNeutralResult) {
  Processors p;
  Hooks h;
  Protocols pr;
  for (int stage = 0; stage < PROCESSOR_STAGES; ++stage)
    EXPECT_EQ(p.Execute(stage, nullptr, nullptr), 0) << stage;
  for (int stage = 0; stage < HOOK_STAGES; ++stage)
    EXPECT_EQ(h.Execute(stage, nullptr, nullptr), 0) << stage;
  EXPECT_EQ(pr.Execute("http", nullptr), -1);

  // A stage with nothing of its own still returns 0 while other stages are filled.
  result_a = 1;
  ASSERT_EQ(p.Add(proc_a, PROCESSOR_REQCHECK), 1);
  EXPECT_EQ(p.Execute(PROCESSOR_RESPCHECK, nullptr, nullptr), 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(RegistriesTest, StagesRunTheirOwnFunctionsInRegistrationOrder) {
  Processors p;
  ASSERT_EQ(p.Add(proc_b, PROCESSOR_REQCHECK), 1);
  ASSERT_EQ(p.Add(proc_a, PROCESSOR_RESPCHECK), 1);
  ASSERT_EQ(p.Add(proc_c, PROCESSOR_REQCHECK), 1);

  CONNECTION_T* conn = connection_new();
  Filebuf body;
  p.Execute(PROCESSOR_REQCHECK, conn, &body);
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "c"}));

  calls.clear();
  p.Execute(PROCESSOR_RESPCHECK, conn, &body);
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
  EXPECT_EQ(seen_connection, conn);
  EXPECT_EQ(seen_buffer, &body);
  connection_free(conn);
}

TEST_F(RegistriesTest, AFunctionIsRegisteredOnceWhateverItsStage) {
  Processors p;
  EXPECT_EQ(p.Add(proc_a, PROCESSOR_REQCHECK), 1);
  EXPECT_EQ(p.Add(proc_a, PROCESSOR_REQCHECK), 0);
  EXPECT_EQ(p.Add(proc_a, PROCESSOR_BUFFCHECK), 0);
  ASSERT_EQ(p.entries().size(), 1u);
  EXPECT_EQ(p.entries()[0].stage, PROCESSOR_REQCHECK);

  Hooks h;
  EXPECT_EQ(h.Add(hook_a, HOOK_STARTUP), 1);
  EXPECT_EQ(h.Add(hook_a, HOOK_POST_RESPCHECK), 0);
  EXPECT_EQ(h.entries().size(), 1u);

  Protocols pr;
  EXPECT_EQ(pr.Add(proto_http, "http"), 1);
  EXPECT_EQ(pr.Add(proto_http, "gopher"), 0);
  EXPECT_EQ(pr.entries().size(), 1u);
}

TEST_F(RegistriesTest, NullFunctionsAndUnknownStagesAreRefused) {
  Processors p;
  EXPECT_EQ(p.Add(nullptr, PROCESSOR_REQCHECK), 0);
  EXPECT_EQ(p.Add(proc_a, -1), 0);
  EXPECT_EQ(p.Add(proc_a, PROCESSOR_STAGES), 0);
  Hooks h;
  EXPECT_EQ(h.Add(hook_a, HOOK_STAGES), 0);
  EXPECT_EQ(h.Add(nullptr, HOOK_STARTUP), 0);
  Protocols pr;
  EXPECT_EQ(pr.Add(nullptr, "http"), 0);
  EXPECT_TRUE(p.entries().empty());
  EXPECT_TRUE(h.entries().empty());
  EXPECT_TRUE(pr.entries().empty());
}

// A first function returning 1 ends the stages that stop and not the rewriting stages.
TEST_F(RegistriesTest, AResultOfOneStopsOnlyTheStoppingStages) {
  struct Case {
    int stage;
    bool stops;
  };
  const Case cases[] = {
      {PROCESSOR_REQCHECK, true},    {PROCESSOR_REQMOD, true},    {PROCESSOR_RESPCHECK, true},
      {PROCESSOR_RESPMOD, false},    {PROCESSOR_BUFFCHECK, true}, {PROCESSOR_REQHEADER, false},
      {PROCESSOR_RESPHEADER, false}, {PROCESSOR_ACCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    calls.clear();
    Processors p;
    ASSERT_EQ(p.Add(proc_a, c.stage), 1);
    ASSERT_EQ(p.Add(proc_b, c.stage), 1);
    result_a = 1;
    result_b = 0;
    int result = p.Execute(c.stage, nullptr, nullptr);
    if (c.stops) {
      EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
      EXPECT_EQ(result, 1);
    } else {
      EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(result, 0) << "the last function's result is the stage's";
    }
  }
}

TEST_F(RegistriesTest, RequestChecksRunOnUntilOneRefuses) {
  Processors p;
  // As registered at start-up: URL filter, DNS blacklist, URL blacklist.
  ASSERT_EQ(p.Add(proc_a, PROCESSOR_REQCHECK), 1);
  ASSERT_EQ(p.Add(proc_b, PROCESSOR_REQCHECK), 1);
  ASSERT_EQ(p.Add(proc_c, PROCESSOR_REQCHECK), 1);

  result_a = 1;
  EXPECT_EQ(p.Execute(PROCESSOR_REQCHECK, nullptr, nullptr), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));

  // Any result but 1 lets the later checks run; the last one's result is the stage's.
  calls.clear();
  result_a = 2;
  result_b = -1;
  result_c = 5;
  EXPECT_EQ(p.Execute(PROCESSOR_REQCHECK, nullptr, nullptr), 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));

  calls.clear();
  result_a = 0;
  result_b = 1;
  EXPECT_EQ(p.Execute(PROCESSOR_REQCHECK, nullptr, nullptr), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RegistriesTest, EveryHookStageStopsAtOneAndPassesItsArguments) {
  for (int stage = 0; stage < HOOK_STAGES; ++stage) {
    SCOPED_TRACE(stage);
    calls.clear();
    Hooks h;
    ASSERT_EQ(h.Add(hook_a, stage), 1);
    ASSERT_EQ(h.Add(hook_b, stage), 1);
    int first = 0, second = 0;
    result_a = 1;
    EXPECT_EQ(h.Execute(stage, &first, &second), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
    EXPECT_EQ(seen_first, &first);
    EXPECT_EQ(seen_second, &second);

    calls.clear();
    result_a = 0;
    result_b = 4;
    EXPECT_EQ(h.Execute(stage, nullptr, nullptr), 4);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  }
}

TEST_F(RegistriesTest, RemovedFunctionsNoLongerRunAndMayComeBack) {
  Processors p;
  ASSERT_EQ(p.Add(proc_a, PROCESSOR_RESPMOD), 1);
  ASSERT_EQ(p.Add(proc_b, PROCESSOR_RESPMOD), 1);
  EXPECT_EQ(p.Remove(proc_a), 1);
  EXPECT_EQ(p.Remove(proc_a), 0);
  EXPECT_EQ(p.Remove(proc_c), 0);
  p.Execute(PROCESSOR_RESPMOD, nullptr, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"b"}));

  // Registered again, it goes to the end of the list.
  EXPECT_EQ(p.Add(proc_a, PROCESSOR_RESPMOD), 1);
  calls.clear();
  p.Execute(PROCESSOR_RESPMOD, nullptr, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));

  Hooks h;
  ASSERT_EQ(h.Add(hook_a, HOOK_STARTUP), 1);
  EXPECT_EQ(h.Remove(hook_a), 1);
  EXPECT_EQ(h.Remove(hook_a), 0);
  EXPECT_EQ(h.Execute(HOOK_STARTUP, nullptr, nullptr), 0);

  Protocols pr;
  ASSERT_EQ(pr.Add(proto_http, "http"), 1);
  EXPECT_EQ(pr.Remove(proto_http), 1);
  EXPECT_EQ(pr.Remove(proto_http), 0);
  EXPECT_EQ(pr.Execute("http", nullptr), -1);
}

TEST_F(RegistriesTest, ProtocolNamesMatchExactly) {
  Protocols pr;
  ASSERT_EQ(pr.Add(proto_http, "http"), 1);
  ASSERT_EQ(pr.Add(proto_other, "https"), 1);
  struct Case {
    const char* name;
    int result;
  };
  const Case cases[] = {
      {"http", 7}, {"https", 3}, {"HTTP", -1}, {"htt", -1}, {"http ", -1}, {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(pr.Execute(c.name, nullptr), c.result) << c.name;
}

TEST_F(RegistriesTest, TheFirstHandlerOfANameWins) {
  Protocols pr;
  ASSERT_EQ(pr.Add(proto_other, "gopher"), 1);
  ASSERT_EQ(pr.Add(proto_http, "gopher"), 1);
  EXPECT_EQ(pr.Execute("gopher", nullptr), 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"other"}));
}

}  // namespace
