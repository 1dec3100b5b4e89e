#include "core/threads.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/options.h"
#include "core/thread_clientid.h"
#include "harness.h"
#include "thread_table_fixture.h"

namespace {

using qvtest::LogTail;
using ThreadsTest = qvtest::ThreadTableTest;
const auto report = &qvtest::thread_counts;

TEST_F(ThreadsTest, FullSizeTableHasOnlyTheMainThreadReserved) {
  options().max_threads = THREAD_TABLE_SIZE;
  threads_init();
  EXPECT_EQ(report(), (std::array<int, 5>{THREAD_TABLE_SIZE - 1, 0, 0, 1, 0}));
}

TEST_F(ThreadsTest, LogClientIdIsZeroForThreadsWithoutEntry) {
  thread_set_clientid(77);
  EXPECT_EQ(thread_log_clientid(), 77u);
  unsigned outside = 1;
  std::thread([&outside] { outside = thread_log_clientid(); }).join();
  EXPECT_EQ(outside, 0u);

  // A thread that takes over the table becomes its main thread; its earlier
  // "no entry" answer must not stick.
  unsigned before = 1, after = 0;
  std::thread([&] {
    before = thread_log_clientid();
    threads_init();
    thread_set_clientid(5);
    after = thread_log_clientid();
  }).join();
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(after, 5u);
  threads_init();
  EXPECT_EQ(thread_log_clientid(), 0u);
}

// A log line finds its thread's client id without the thread table's lock, so logging never
// waits for a hand-over (or whatever else holds the table) in another thread.
TEST_F(ThreadsTest, LogLinesFindTheClientIdWhileTheTableIsLocked) {
  std::promise<void> ready, locked;
  auto logger = std::async(std::launch::async, [&] {
    threads_init();  // this thread becomes the table's main thread, with an entry
    thread_set_clientid(42);
    ready.set_value();
    locked.get_future().wait();
    return thread_log_clientid();
  });
  ready.get_future().wait();
  std::future_status status;
  {
    std::lock_guard<std::mutex> lock(threadlistlock);
    locked.set_value();
    status = logger.wait_for(std::chrono::seconds(5));
  }
  EXPECT_EQ(status, std::future_status::ready) << "the log line waited for the table's lock";
  EXPECT_EQ(logger.get(), 42u);
  threads_init();
}

using ThreadsDeathTest = ThreadsTest;

TEST_F(ThreadsDeathTest, LookupsFromAThreadWithoutEntryAreFatal) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"thread_find", [] { thread_find(); }},
      {"thread_get_clientid", [] { thread_get_clientid(); }},
      {"thread_set_clientid", [] { thread_set_clientid(1); }},
  };
  for (const auto& [name, call] : cases) {
    LogTail log;
    EXPECT_EXIT(std::thread(call).join(), testing::ExitedWithCode(1), "");
    std::string text = log.text();
    EXPECT_NE(text.find("System Unstable: Please Restart"), std::string::npos) << name;
    EXPECT_NE(text.find(std::string("in function ") + name + "\n"), std::string::npos) << name;
    EXPECT_NE(text.find("ASSERTION: src/main:"), std::string::npos) << name;
  }
}

TEST(ClientIdTest, IdsSkipZeroAndTheLastValue) {
  const struct {
    unsigned counter, id, next;
  } cases[] = {
      {1, 1, 2},           {41, 41, 42}, {0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 1, 2}, {0, 1, 2},
  };
  unsigned saved = clientid;
  for (const auto& c : cases) {
    clientid = c.counter;
    EXPECT_EQ(clientid_next(), c.id) << c.counter;
    EXPECT_EQ(clientid, c.next) << c.counter;
  }
  clientid = saved;
}

}  // namespace
