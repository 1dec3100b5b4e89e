#include "threads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// A stand-in for the connection record: what the dispatcher hands over, and
// what the fake pipeline saw while serving it.
struct FakeConnection {
  unsigned id = 0;
  std::function<void()> work;  // runs inside serve, on the worker
  std::mutex m;
  std::condition_variable cv;
  int served = 0;
  int abandoned = 0;
  int index = -1;
  unsigned clientid_seen = 0;
  pthread_t served_by{};

  bool wait_served(double timeout_s = 10.0) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                       [this] { return served > 0; });
  }
};

CONNECTION_T* as_connection(FakeConnection* fake) {
  return reinterpret_cast<CONNECTION_T*>(fake);
}
FakeConnection* as_fake(CONNECTION_T* c) {
  return reinterpret_cast<FakeConnection*>(c);
}

void fake_serve(CONNECTION_T* c, int index) {
  FakeConnection* f = as_fake(c);
  unsigned seen = thread_get_clientid();
  if (f->work) f->work();
  std::lock_guard<std::mutex> lock(f->m);
  f->index = index;
  f->clientid_seen = seen;
  f->served_by = pthread_self();
  ++f->served;
  f->cv.notify_all();
}

void fake_abandon(CONNECTION_T* c) {
  FakeConnection* f = as_fake(c);
  std::lock_guard<std::mutex> lock(f->m);
  ++f->abandoned;
}

unsigned fake_id(const CONNECTION_T* c) {
  return reinterpret_cast<const FakeConnection*>(c)->id;
}

// A door the fake work waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::array<int, 5> report() {
  thread_repo_t r;
  thread_report(&r);
  return {r.count[0], r.count[1], r.count[2], r.count[3], r.count[4]};
}

// The native log is opened once and kept open, so the whole test program
// shares one file; each check reads what was appended since it started.
const std::string& log_path() {
  static qvtest::TempDir dir;
  static std::string path = dir.file("native.log");
  return path;
}

class LogTail {
 public:
  LogTail() : offset_(qvtest::read_file(log_path()).size()) {}
  std::string text() const { return qvtest::read_file(log_path()).substr(offset_); }

 private:
  size_t offset_;
};

double cpu_seconds(const RUSAGE_TOTALS& r) {
  return static_cast<double>(r.utime.tv_sec + r.stime.tv_sec) +
         static_cast<double>(r.utime.tv_usec + r.stime.tv_usec) / 1e6;
}

RUSAGE_TOTALS rusage_totals() {
  std::lock_guard<std::mutex> lock(global.lock);
  return global.rusage;
}

class ThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(logfile, sizeof logfile, "%s", log_path().c_str());
    saved_maxthreads_ = MAXTHREADS;
    saved_timeout_ = THREAD_TIMEOUT;
    MAXTHREADS = 8;
    THREAD_TIMEOUT = 5;
    threads_init();
    CONNECTION_HOOKS hooks;
    hooks.serve = fake_serve;
    hooks.abandon = fake_abandon;
    hooks.id = fake_id;
    threads_set_connection_hooks(hooks);
  }

  // Ends every worker before the next test re-initialises the table: idle
  // ones are given a last connection and then time out at once.
  void TearDown() override {
    THREAD_TIMEOUT = 0;
    FakeConnection last;
    bool drained = qvtest::eventually([&] {
      auto r = report();
      if (r[THREAD_IDLE] > 0) process_new(as_connection(&last));
      r = report();
      return r[THREAD_BUSY] == 0 && r[THREAD_IDLE] == 0 &&
             r[THREAD_RESERVED] == 1 + internal_threads_;
    });
    EXPECT_TRUE(drained) << "workers still running";
    MAXTHREADS = saved_maxthreads_;
    THREAD_TIMEOUT = saved_timeout_;
    threads_set_connection_hooks(CONNECTION_HOOKS{});
  }

  int internal_threads_ = 0;

 private:
  int saved_maxthreads_ = 0;
  int saved_timeout_ = 0;
};

TEST_F(ThreadsTest, IdleWorkerServesTheNextConnection) {
  FakeConnection a, b;
  a.id = 11;
  b.id = 12;
  int first = add_new_connection(as_connection(&a));
  ASSERT_GE(first, 1);  // entry 0 is the main thread
  ASSERT_TRUE(a.wait_served());
  ASSERT_TRUE(qvtest::eventually([] { return report()[THREAD_IDLE] == 1; }));

  EXPECT_EQ(add_new_connection(as_connection(&b)), first);
  ASSERT_TRUE(b.wait_served());
  EXPECT_TRUE(pthread_equal(a.served_by, b.served_by));
  EXPECT_EQ(a.index, first);
  EXPECT_EQ(b.index, first);
  EXPECT_EQ(a.clientid_seen, 11u);
  EXPECT_EQ(b.clientid_seen, 12u);
  EXPECT_EQ(a.abandoned + b.abandoned, 0);
  // The main thread's own id is put back once the hand-over is done.
  EXPECT_EQ(thread_get_clientid(), 0u);
}

TEST_F(ThreadsTest, IdleWorkerEndsAfterTimeoutAndItsUsageIsCounted) {
  THREAD_TIMEOUT = 1;
  {
    std::lock_guard<std::mutex> lock(global.lock);
    global.rusage = RUSAGE_TOTALS{};
    global.rusage.utime.tv_usec = 999999;  // the next microsecond must carry
  }
  RUSAGE_TOTALS before = rusage_totals();
  FakeConnection a;
  a.id = 3;
  a.work = [] {
    // Spend a known amount of CPU time on the worker itself.
    timespec t{};
    do {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while (t.tv_sec == 0 && t.tv_nsec < 150'000'000);
  };
  ASSERT_GE(add_new_connection(as_connection(&a)), 1);
  ASSERT_TRUE(a.wait_served());
  ASSERT_TRUE(qvtest::eventually([] {
    auto r = report();
    return r[THREAD_FREE] == MAXTHREADS - 1 && r[THREAD_RESERVED] == 1;
  }));
  RUSAGE_TOTALS after = rusage_totals();
  EXPECT_GE(cpu_seconds(after) - cpu_seconds(before), 0.14);
  EXPECT_LE(after.utime.tv_usec, 999999);
  EXPECT_LE(after.stime.tv_usec, 999999);
  EXPECT_GE(after.utime.tv_sec, 1);
}

TEST_F(ThreadsTest, FullTableClosesTheConnectionAndOnlyServiceThreadsComplain) {
  MAXTHREADS = 3;  // the main thread and two workers
  Gate gate;
  FakeConnection a, b, c;
  a.work = b.work = [&gate] { gate.wait(); };
  LogTail log;
  int ia = add_new_connection(as_connection(&a));
  int ib = add_new_connection(as_connection(&b));
  EXPECT_EQ(ia, 1);
  EXPECT_EQ(ib, 2);
  // Both workers are busy: the third connection is refused at once, the main
  // thread never waiting for either of them.
  EXPECT_EQ(add_new_connection(as_connection(&c)), -1);
  EXPECT_EQ(c.abandoned, 1);
  EXPECT_EQ(c.served, 0);
  EXPECT_EQ(log.text().find("increase MAXTHREADS"), std::string::npos);

  EXPECT_EQ(thread_create_internal([](void*) -> void* { return nullptr; }, nullptr), -1);
  EXPECT_NE(log.text().find("increase MAXTHREADS: 3 maybe inadequate"), std::string::npos);

  gate.open();
  ASSERT_TRUE(a.wait_served());
  ASSERT_TRUE(b.wait_served());
  EXPECT_EQ(a.abandoned + b.abandoned, 0);
}

struct ServiceThread {
  Gate release;
  std::atomic<int> found{-2};
  std::atomic<bool> done{false};
};

void* service_body(void* arg) {
  auto* s = static_cast<ServiceThread*>(arg);
  s->found = thread_find();
  s->release.wait();
  s->done = true;
  return nullptr;
}

TEST_F(ThreadsTest, ReportCountsEntriesByState) {
  EXPECT_EQ(report(), (std::array<int, 5>{7, 0, 0, 1, 0}));

  ServiceThread service;
  int index = thread_create_internal(service_body, &service);
  ++internal_threads_;
  ASSERT_EQ(index, 1);
  ASSERT_TRUE(qvtest::eventually([&] { return service.found.load() != -2; }));
  EXPECT_EQ(service.found.load(), index);  // the new thread finds its own entry

  // A worker that has gone idle and then taken a second connection is busy.
  Gate gate;
  FakeConnection a, b;
  b.work = [&gate] { gate.wait(); };
  ASSERT_EQ(add_new_connection(as_connection(&a)), 2);
  ASSERT_TRUE(a.wait_served());
  ASSERT_TRUE(qvtest::eventually([] { return report()[THREAD_IDLE] == 1; }));
  ASSERT_EQ(add_new_connection(as_connection(&b)), 2);
  EXPECT_TRUE(qvtest::eventually([] { return report() == std::array<int, 5>{5, 1, 0, 2, 0}; }));

  gate.open();
  service.release.open();
  ASSERT_TRUE(b.wait_served());
  ASSERT_TRUE(qvtest::eventually([&] { return service.done.load(); }));
}

TEST_F(ThreadsTest, FullSizeTableHasOnlyTheMainThreadReserved) {
  MAXTHREADS = THREAD_TABLE_SIZE;
  threads_init();
  EXPECT_EQ(report(), (std::array<int, 5>{THREAD_TABLE_SIZE - 1, 0, 0, 1, 0}));
}

TEST_F(ThreadsTest, HandOversAreNeverLostOrDoubled) {
  // Workers give up at once, so hand-overs keep meeting workers that are
  // just timing out.
  THREAD_TIMEOUT = 0;
  MAXTHREADS = 5;
  std::vector<FakeConnection> connections(300);
  std::vector<int> handed_to(connections.size());
  for (size_t i = 0; i < connections.size(); ++i) {
    connections[i].id = static_cast<unsigned>(i + 1);
    handed_to[i] = add_new_connection(as_connection(&connections[i]));
    if (i % 7 == 0) std::this_thread::yield();
  }
  for (FakeConnection& c : connections) {
    ASSERT_TRUE(qvtest::eventually([&c] {
      std::lock_guard<std::mutex> lock(c.m);
      return c.served + c.abandoned > 0;
    }));
  }
  // Let any late second serve show up before counting.
  ASSERT_TRUE(qvtest::eventually([] {
    auto r = report();
    return r[THREAD_BUSY] == 0 && r[THREAD_IDLE] == 0 && r[THREAD_RESERVED] == 1;
  }));
  // A connection the main thread saw handed over is served exactly once; one
  // it could not hand over is closed, never served.
  int served = 0;
  for (size_t i = 0; i < connections.size(); ++i) {
    FakeConnection& c = connections[i];
    std::lock_guard<std::mutex> lock(c.m);
    SCOPED_TRACE("connection " + std::to_string(c.id));
    if (handed_to[i] >= 0) {
      EXPECT_EQ(c.served, 1);
      EXPECT_EQ(c.abandoned, 0);
      EXPECT_EQ(c.clientid_seen, c.id);
    } else {
      EXPECT_EQ(c.served, 0);
      EXPECT_EQ(c.abandoned, 1);
    }
    served += c.served;
  }
  EXPECT_GT(served, 0);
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

using ThreadsDeathTest = ThreadsTest;

TEST_F(ThreadsDeathTest, LookupsFromAThreadWithoutEntryAreFatal) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"thread_find", [] { thread_find(); }},
      {"thread_get_clientid", [] { thread_get_clientid(); }},
      {"thread_set_clientid", [] { thread_set_clientid(1); }},
  };
  for (const auto& [name, call] : cases) {
    LogTail log;
    EXPECT_EXIT(std::thread(call).join(), testing::ExitedWithCode(0), "");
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
