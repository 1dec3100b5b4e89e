#include "http/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/filebuf.h"
#include "http/connection.h"

namespace {

std::vector<std::string> calls;
Verdict result_a = Verdict::proceed;
Verdict result_b = Verdict::proceed;

Verdict body_a(CONNECTION_T*, Filebuf* body) {
  calls.push_back("a");
  if (body != nullptr) body->Add("a");
  return result_a;
}
Verdict body_b(CONNECTION_T*, Filebuf* body) {
  calls.push_back("b");
  if (body != nullptr) body->Add("b");
  return result_b;
}
Verdict plain(CONNECTION_T*) {
  calls.push_back("plain");
  return Verdict::answered;
}
Verdict side_seen(CONNECTION_T*, Side side) {
  calls.push_back(side == Side::response ? "the response" : "the request");
  return Verdict::proceed;
}
Verdict page_for(CONNECTION_T*, const char* command) {
  calls.push_back(command);
  return std::string(command) == "limits" ? Verdict::answered : Verdict::proceed;
}
Verdict head_upper(CONNECTION_T*, Filebuf* head) {
  for (int i = 0; i < static_cast<int>(head->size); ++i)
    if (head->data[i] >= 'a' && head->data[i] <= 'z') head->data[i] -= 'a' - 'A';
  return Verdict::proceed;
}
Verdict head_emptied(CONNECTION_T*, Filebuf* head) {
  head->Resize(0);
  return Verdict::proceed;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    result_a = result_b = Verdict::proceed;
  }
  void TearDown() override {
    for (auto* f : {body_a, body_b, head_upper, head_emptied}) pipeline_remove(f);
    pipeline_remove(plain);
    pipeline_remove(side_seen);
    pipeline_remove(page_for);
  }
};

TEST_F(PipelineTest, APhaseWithoutHandlersProceeds) {
  EXPECT_FALSE(pipeline_registered(Phase::request_checks));
  EXPECT_EQ(pipeline_run(Phase::request_checks, nullptr, kNoBody), Verdict::proceed);
  EXPECT_EQ(pipeline_run(Phase::fetch, nullptr), Verdict::proceed);
  EXPECT_TRUE(calls.empty());
}

// The stop rule: every phase ends at the first verdict other than proceed, except the
// rewriting phases, where each handler has its turn and the first such verdict is the result.
TEST_F(PipelineTest, TheFirstVerdictOtherThanProceedEndsAPhaseButNotARewritingOne) {
  struct Case {
    Phase phase;
    Verdict a, b;
    Verdict expected;
    std::vector<std::string> ran;
  } cases[] = {
      {Phase::request_checks, Verdict::proceed, Verdict::refused, Verdict::refused, {"a", "b"}},
      {Phase::request_checks, Verdict::refused, Verdict::answered, Verdict::refused, {"a"}},
      {Phase::buffering, Verdict::collect, Verdict::proceed, Verdict::collect, {"a"}},
      {Phase::access, Verdict::proceed, Verdict::proceed, Verdict::proceed, {"a", "b"}},
      {Phase::response_body, Verdict::answered, Verdict::refused, Verdict::answered, {"a", "b"}},
      {Phase::request_head, Verdict::proceed, Verdict::answered, Verdict::answered, {"a", "b"}},
      {Phase::response_head, Verdict::answered, Verdict::proceed, Verdict::answered, {"a", "b"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(phase_name(t.phase));
    calls.clear();
    ASSERT_TRUE(pipeline_add(t.phase, "test", "a", body_a));
    ASSERT_TRUE(pipeline_add(t.phase, "test", "b", body_b));
    result_a = t.a;
    result_b = t.b;
    EXPECT_EQ(pipeline_run(t.phase, nullptr, kNoBody), t.expected);
    EXPECT_EQ(calls, t.ran);
    pipeline_remove(body_a);
    pipeline_remove(body_b);
  }
}

TEST_F(PipelineTest, HandlersRunInTheOrderAddedAndGetTheirArguments) {
  ASSERT_TRUE(pipeline_add(Phase::response_body, "test", "b", body_b));
  ASSERT_TRUE(pipeline_add(Phase::response_body, "test", "a", body_a));
  Filebuf body;
  pipeline_run(Phase::response_body, nullptr, &body);
  EXPECT_EQ(std::string(body.view()), "ba");
  ASSERT_TRUE(pipeline_add(Phase::header_filter, "test", "side", side_seen));
  pipeline_run(Phase::header_filter, nullptr, Side::response);
  ASSERT_TRUE(pipeline_add(Phase::url_command_page, "test", "page", page_for));
  EXPECT_EQ(pipeline_run(Phase::url_command_page, nullptr, "cache"), Verdict::proceed);
  EXPECT_EQ(pipeline_run(Phase::url_command_page, nullptr, "limits"), Verdict::answered);
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "a", "the response", "cache", "limits"}));
}

TEST_F(PipelineTest, AHandlerIsRefusedWhenNullRepeatedOrOfAnotherPhasesKind) {
  EXPECT_FALSE(pipeline_add(Phase::access, "test", "null", static_cast<BodyHandler>(nullptr)));
  ASSERT_TRUE(pipeline_add(Phase::access, "test", "a", body_a));
  EXPECT_FALSE(pipeline_add(Phase::access, "test", "a again", body_a));
  // The access phase hands a body; the redirect phase a side; the fetch phase nothing more.
  EXPECT_FALSE(pipeline_add(Phase::redirect, "test", "plain", plain));
  EXPECT_FALSE(pipeline_add(Phase::fetch, "test", "side", side_seen));
  EXPECT_FALSE(pipeline_registered(Phase::redirect));
  EXPECT_FALSE(pipeline_registered(Phase::fetch));
  // A run with the arguments of another kind of phase runs nothing.
  EXPECT_EQ(pipeline_run(Phase::access, nullptr), Verdict::proceed);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(pipeline_remove(body_a));
  EXPECT_FALSE(pipeline_remove(body_a));
}

TEST_F(PipelineTest, TheTableListsEachHandlerWithItsPhaseOrderAndSubsystem) {
  ASSERT_TRUE(pipeline_add(Phase::request_checks, "alpha", "first check", body_a));
  ASSERT_TRUE(pipeline_add(Phase::request_checks, "beta", "second check", body_b));
  ASSERT_TRUE(pipeline_add(Phase::fetch, "gamma", "fetcher", plain));
  const std::string table = pipeline_table();
  const size_t first = table.find("request_checks");
  ASSERT_NE(first, std::string::npos) << table;
  const std::string line1 = table.substr(first, table.find('\n', first) - first);
  EXPECT_NE(line1.find(" 1  first check"), std::string::npos) << table;
  EXPECT_NE(line1.find("alpha"), std::string::npos) << table;
  const size_t second = table.find("request_checks", first + 1);
  ASSERT_NE(second, std::string::npos) << table;
  const std::string line2 = table.substr(second, table.find('\n', second) - second);
  EXPECT_NE(line2.find(" 2  second check"), std::string::npos) << table;
  EXPECT_NE(line2.find("beta"), std::string::npos) << table;
  // Phases come in request order: the checks before the fetch.
  EXPECT_LT(second, table.find("fetch ")) << table;
  EXPECT_EQ(table.find("redirect"), std::string::npos) << "a phase without handlers has no line";
}

// Names with blanks stay whole in the rows, which the pages read instead of the printed text.
TEST_F(PipelineTest, RowsGiveEachHandlerItsPhaseOrderAndSubsystem) {
  EXPECT_TRUE(pipeline_rows().empty());
  ASSERT_TRUE(pipeline_add(Phase::fetch, "gamma", "fetcher", plain));
  ASSERT_TRUE(pipeline_add(Phase::request_checks, "alpha", "first check", body_a));
  ASSERT_TRUE(pipeline_add(Phase::request_checks, "beta", "second check", body_b));
  const std::vector<PipelineRow> rows = pipeline_rows();
  ASSERT_EQ(rows.size(), 3u);
  const struct {
    Phase phase;
    int order;
    std::string handler;
    std::string subsystem;
  } expected[] = {{Phase::request_checks, 1, "first check", "alpha"},
                  {Phase::request_checks, 2, "second check", "beta"},
                  {Phase::fetch, 1, "fetcher", "gamma"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].phase, expected[i].phase) << i;
    EXPECT_EQ(rows[i].order, expected[i].order) << i;
    EXPECT_EQ(rows[i].handler, expected[i].handler) << i;
    EXPECT_EQ(rows[i].subsystem, expected[i].subsystem) << i;
  }
}

TEST_F(PipelineTest, HeadRewritingKeepsTheHeadWithoutHandlersAndReportsChanges) {
  std::string head = "GET / HTTP/1.1\r\nhost: a\r\n\r\n";
  bool changed = true;
  EXPECT_TRUE(pipeline_head_rewrite(Phase::request_head, nullptr, head, &changed));
  EXPECT_FALSE(changed);
  ASSERT_TRUE(pipeline_add(Phase::request_head, "test", "upper", head_upper));
  EXPECT_TRUE(pipeline_head_rewrite(Phase::request_head, nullptr, head, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(head, "GET / HTTP/1.1\r\nHOST: A\r\n\r\n");
  ASSERT_TRUE(pipeline_add(Phase::request_head, "test", "emptied", head_emptied));
  EXPECT_FALSE(pipeline_head_rewrite(Phase::request_head, nullptr, head, &changed));
}

}  // namespace
