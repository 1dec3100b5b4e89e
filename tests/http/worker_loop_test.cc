#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/filebuf.h"
#include "core/mem.h"
#include "core/threads.h"
#include "harness.h"
#include "http/connection.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "net/network.h"
#include "net/socket.h"
#include "thread_table_fixture.h"

// The worker loop's side of the thread table: connections handed to idle or new workers,
// served through the request pipeline, and the table's counts as workers come and go.
namespace {

using qvtest::LogTail;
const auto report = &qvtest::thread_counts;

// What the pipeline did with one test connection, as seen from inside it: the test registers
// a request-head processor, which every parsed request passes through on its worker.
struct Observed {
  std::function<void()> work;  // runs inside the pipeline, on the worker
  int served = 0;
  int index = -1;
  unsigned clientid_seen = 0;
  pthread_t served_by{};
  std::string thread_name;
  int state_seen = -1;  // the worker's entry while it serves
  std::string ip_seen;
};

std::mutex observed_mutex;
std::condition_variable observed_changed;
std::map<unsigned, Observed> observed;  // by client id

Verdict observe_request(CONNECTION_T* c, Filebuf*) {
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> lock(observed_mutex);
    work = observed[c->id].work;
  }
  unsigned seen = thread_get_clientid();
  int index = thread_find();
  int state = -1;
  {
    std::lock_guard<std::mutex> table(threadlistlock);
    state = threads[index].state;
  }
  std::string ip;
  {
    std::lock_guard<std::mutex> status(threads[index].status_lock);
    ip = threads[index].ip;
  }
  if (work) work();
  std::lock_guard<std::mutex> lock(observed_mutex);
  Observed& o = observed[c->id];
  o.index = index;
  o.clientid_seen = seen;
  o.served_by = pthread_self();
  o.state_seen = state;
  o.ip_seen = ip;
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  o.thread_name = name;
  ++o.served;
  observed_changed.notify_all();
  return Verdict::proceed;
}

// A client connection over a socket pair: the record goes to the dispatcher, the test keeps
// the other end. The record belongs to the pipeline once handed over.
class TestClient {
 public:
  explicit TestClient(unsigned id, std::function<void()> work = nullptr) : id_(id) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    record_ = connection_new();
    record_->client = std::make_unique<Socket>(fds[0]);
    record_->ip = "192.0.2." + std::to_string(id % 250 + 1);
    record_->interface = "127.0.0.1";
    record_->port = 3128;
    record_->id = id;
    std::lock_guard<std::mutex> lock(observed_mutex);
    observed[id] = Observed{};
    observed[id].work = std::move(work);
  }
  ~TestClient() {
    if (peer_ >= 0) close(peer_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // A request the pipeline parses (so the processor sees it) and then refuses, closing the
  // connection: no access rule grants anything here.
  void send_request() const {
    static const char kRequest[] = "GET http://example.invalid/ HTTP/1.0\r\n\r\n";
    EXPECT_EQ(write(peer_, kRequest, sizeof kRequest - 1),
              static_cast<ssize_t>(sizeof kRequest - 1));
  }
  CONNECTION_T* connection() const { return record_; }
  unsigned id() const { return id_; }

  Observed seen() const {
    std::lock_guard<std::mutex> lock(observed_mutex);
    return observed[id_];
  }
  bool wait_served(double timeout_s = 10.0) const {
    std::unique_lock<std::mutex> lock(observed_mutex);
    return observed_changed.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                     [this] { return observed[id_].served > 0; });
  }
  // Whether the proxy side has closed the connection (the peer reads the end of stream).
  bool closed(double timeout_s = 10.0) const {
    return qvtest::eventually(
        [this] {
          char buf[4096];
          ssize_t n;
          while ((n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          }
          return n == 0;
        },
        timeout_s);
  }

 private:
  unsigned id_;
  int peer_ = -1;
  CONNECTION_T* record_ = nullptr;
};

// A connection whose client socket has already failed: a worker that takes it closes it at
// once without serving anything.
CONNECTION_T* failed_connection() {
  CONNECTION_T* c = connection_new();
  c->client = std::make_unique<Socket>(-1);
  c->client->failed = true;
  return c;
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

double cpu_seconds(const RUSAGE_TOTALS& r) {
  return static_cast<double>(r.utime.tv_sec + r.stime.tv_sec) +
         static_cast<double>(r.utime.tv_usec + r.stime.tv_usec) / 1e6;
}

RUSAGE_TOTALS rusage_totals() {
  MutexLock lock(global.lock);
  return global.rusage;
}

class ThreadsTest : public qvtest::ThreadTableTest {
 protected:
  static void SetUpTestSuite() {
    worker_loop.add(process_entry);
    pipeline_add(Phase::request_head, "test", "observe request", observe_request);
  }

  void SetUp() override {
    qvtest::ThreadTableTest::SetUp();
    std::snprintf(options().access_log_file, sizeof options().access_log_file, "%s",
                  records_.file("access.log").c_str());
    std::snprintf(options().extended_log_file, sizeof options().extended_log_file, "%s",
                  records_.file("extended.log").c_str());
  }

  // Ends every worker before the next test re-initialises the table: idle
  // ones are given a last connection and then time out at once.
  void TearDown() override {
    options().thread_timeout = 0;
    bool drained = qvtest::eventually([&] {
      auto r = report();
      if (r[THREAD_IDLE] > 0) {
        CONNECTION_T* last = failed_connection();
        if (process_new(last) < 0) net_close(last);
      }
      r = report();
      return r[THREAD_BUSY] == 0 && r[THREAD_IDLE] == 0 &&
             r[THREAD_RESERVED] == 1 + internal_threads_;
    });
    EXPECT_TRUE(drained) << "workers still running";
    options().access_log_file[0] = options().extended_log_file[0] = '\0';
    qvtest::ThreadTableTest::TearDown();
  }

  int internal_threads_ = 0;

 private:
  qvtest::TempDir records_;
};

TEST_F(ThreadsTest, IdleWorkerServesTheNextConnection) {
  TestClient a(11), b(12);
  a.send_request();
  b.send_request();
  int first = add_new_connection(a.connection());
  ASSERT_GE(first, 1);  // entry 0 is the main thread
  ASSERT_TRUE(a.wait_served());
  ASSERT_TRUE(qvtest::eventually([] { return report()[THREAD_IDLE] == 1; }));

  EXPECT_EQ(add_new_connection(b.connection()), first);
  ASSERT_TRUE(b.wait_served());
  EXPECT_TRUE(pthread_equal(a.seen().served_by, b.seen().served_by));
  EXPECT_EQ(a.seen().index, first);
  EXPECT_EQ(b.seen().index, first);
  EXPECT_EQ(a.seen().clientid_seen, 11u);
  EXPECT_EQ(b.seen().clientid_seen, 12u);
  EXPECT_EQ(a.seen().thread_name, WORKER_THREAD_NAME) << "workers can be told apart";
  // Busy while serving, both as a new worker and after the hand-over, with the client shown.
  EXPECT_EQ(a.seen().state_seen, THREAD_BUSY);
  EXPECT_EQ(b.seen().state_seen, THREAD_BUSY);
  EXPECT_EQ(a.seen().ip_seen, "192.0.2.12");
  EXPECT_EQ(b.seen().ip_seen, "192.0.2.13");
  // Each connection was closed after its one request.
  EXPECT_TRUE(a.closed());
  EXPECT_TRUE(b.closed());
  // The main thread's own id is put back once the hand-over is done.
  EXPECT_EQ(thread_get_clientid(), 0u);
}

TEST_F(ThreadsTest, IdleWorkerEndsAfterTimeoutAndItsUsageIsCounted) {
  options().thread_timeout = 1;
  {
    MutexLock lock(global.lock);
    global.rusage = RUSAGE_TOTALS{};
    global.rusage.utime.tv_usec = 999999;  // the next microsecond must carry
  }
  RUSAGE_TOTALS before = rusage_totals();
  // Spend a known amount of CPU time on the worker itself.
  TestClient a(3, [] {
    timespec t{};
    do {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    } while (t.tv_sec == 0 && t.tv_nsec < 150'000'000);
  });
  a.send_request();
  ASSERT_GE(add_new_connection(a.connection()), 1);
  ASSERT_TRUE(a.wait_served());
  ASSERT_TRUE(qvtest::eventually([] {
    auto r = report();
    return r[THREAD_FREE] == options().max_threads - 1 && r[THREAD_RESERVED] == 1;
  }));
  RUSAGE_TOTALS after = rusage_totals();
  EXPECT_GE(cpu_seconds(after) - cpu_seconds(before), 0.14);
  EXPECT_LE(after.utime.tv_usec, 999999);
  EXPECT_LE(after.stime.tv_usec, 999999);
  EXPECT_GE(after.utime.tv_sec, 1);
}

TEST_F(ThreadsTest, FullTableClosesTheConnectionAndOnlyServiceThreadsComplain) {
  options().max_threads = 3;  // the main thread and two workers
  Gate gate;
  auto wait_at_gate = [&gate] { gate.wait(); };
  TestClient a(1, wait_at_gate), b(2, wait_at_gate), c(3);
  for (const TestClient* t : {&a, &b, &c}) t->send_request();
  LogTail log;
  int ia = add_new_connection(a.connection());
  int ib = add_new_connection(b.connection());
  EXPECT_EQ(ia, 1);
  EXPECT_EQ(ib, 2);
  // Both workers are busy: the third connection is refused at once, the main
  // thread never waiting for either of them.
  EXPECT_EQ(add_new_connection(c.connection()), -1);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(c.seen().served, 0);
  EXPECT_EQ(log.text().find("increase MAXTHREADS"), std::string::npos);

  EXPECT_EQ(thread_create_internal([](void*) -> void* { return nullptr; }, nullptr), -1);
  EXPECT_NE(log.text().find("increase MAXTHREADS: 3 maybe inadequate"), std::string::npos);

  gate.open();
  ASSERT_TRUE(a.wait_served());
  ASSERT_TRUE(b.wait_served());
  EXPECT_EQ(a.seen().served + b.seen().served, 2);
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
  TestClient a(21), b(22, [&gate] { gate.wait(); });
  a.send_request();
  b.send_request();
  ASSERT_EQ(add_new_connection(a.connection()), 2);
  ASSERT_TRUE(a.wait_served());
  ASSERT_TRUE(qvtest::eventually([] { return report()[THREAD_IDLE] == 1; }));
  ASSERT_EQ(add_new_connection(b.connection()), 2);
  EXPECT_TRUE(qvtest::eventually([] { return report() == std::array<int, 5>{5, 1, 0, 2, 0}; }));

  gate.open();
  service.release.open();
  ASSERT_TRUE(b.wait_served());
  ASSERT_TRUE(qvtest::eventually([&] { return service.done.load(); }));
}

TEST_F(ThreadsTest, HandOversAreNeverLostOrDoubled) {
  // Workers give up at once, so hand-overs keep meeting workers that are
  // just timing out.
  options().thread_timeout = 0;
  options().max_threads = 5;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (unsigned i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<TestClient>(1000 + i));
    clients.back()->send_request();
  }
  std::vector<int> handed_to(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    handed_to[i] = add_new_connection(clients[i]->connection());
    if (i % 7 == 0) std::this_thread::yield();
  }
  // Every connection ends closed, whether it was served or abandoned.
  for (const auto& c : clients) ASSERT_TRUE(c->closed()) << c->id();
  // Let any late second serve show up before counting.
  ASSERT_TRUE(qvtest::eventually([] {
    auto r = report();
    return r[THREAD_BUSY] == 0 && r[THREAD_IDLE] == 0 && r[THREAD_RESERVED] == 1;
  }));
  // A connection the main thread saw handed over is served exactly once; one
  // it could not hand over is closed, never served.
  int served = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    Observed seen = clients[i]->seen();
    SCOPED_TRACE("connection " + std::to_string(clients[i]->id()));
    if (handed_to[i] >= 0) {
      EXPECT_EQ(seen.served, 1);
      EXPECT_EQ(seen.clientid_seen, clients[i]->id());
    } else {
      EXPECT_EQ(seen.served, 0);
    }
    served += seen.served;
  }
  EXPECT_GT(served, 0);
}

}  // namespace
