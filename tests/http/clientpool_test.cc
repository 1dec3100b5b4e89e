#include "http/clientpool.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/compat.h"
#include "base/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/threads.h"
#include "harness.h"
#include "http/connection.h"
#include "net/network.h"
#include "net/socket.h"
#include "peer.h"

// The pool and its two threads run for the whole test program, as in the proxy. The thread
// table is kept to four entries: the main thread, the two pool threads and one stand-in worker
// that serves a tiny line protocol instead of HTTP. A hand-over that does not find that worker
// idle therefore finds no thread at all.

namespace {

// What the stand-in worker saw.
struct Served {
  unsigned id;
  std::string line;
  int index;
};

std::mutex served_mutex;
std::condition_variable served_cv;
std::vector<Served> served;
int worker_index = -1;

// Summed from the pool's event callback, so a test can see that one failed hand-over raised the
// count by exactly one.
std::atomic<long> threading_errors{0};

// The worker blocks on "hold" until the test opens the gate.
std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_open = false;

void record_counters(ClientPoolEvent event, long value) {
  if (event == ClientPoolEvent::threading_errors) threading_errors += value;
}

// One request of the line protocol: "park" answers and parks the connection again, "close"
// answers and closes it, "hold" answers, waits for the gate, then parks.
void serve_line(CONNECTION_T* c, int index) {
  char buf[256];
  int n = c->client->GetLine(buf, sizeof buf, 5);
  // A read giving nothing yields an empty line, which closes the connection without an answer.
  // Otherwise the line is cut at its first CR or LF.
  std::string line = n > 0 ? std::string(buf, strcspn(buf, "\r\n")) : std::string();
  {
    std::lock_guard<std::mutex> lock(served_mutex);
    // The entry is recorded before the answer is written, so once the client has read "ok ..." the
    // served count already includes this request.
    served.push_back({c->id, line, index});
  }
  served_cv.notify_all();
  if (line.empty()) {
    net_close(c);
    return;
  }
  std::string answer = "ok " + line + "\n";
  c->client->Write(answer.data(), static_cast<int>(answer.size()));
  c->client->Flush();
  if (line == "close") {
    net_close(c);
    return;
  }
  if (line == "hold") {
    std::unique_lock<std::mutex> lock(gate_mutex);
    // While the worker waits here it is not idle and the connection is outside the pool; this is
    // how a test makes the only worker busy.
    gate_cv.wait(lock, [] { return gate_open; });
  }
  // Counting the request marks the connection as having served one, which is what selects the
  // keep-alive time-out over the read time-out once it is parked.
  c->requests++;
  client_pool->Add(c);
}

// Handed to the stand-in worker at the end of the program, so that no thread is left waiting
// on the thread table's condition variables when they are destroyed.
Handover stop_worker;
std::atomic<bool> worker_gone{false};

void* stand_in_worker(void*) {
  int index = thread_find();
  for (;;) {
    Handover* work = thread_wait_handover(index);
    // A null hand-over or the stop sentinel ends the loop; anything else is a connection to serve.
    if (work == nullptr || work == &stop_worker) break;
    serve_line(static_cast<CONNECTION_T*>(work), index);
  }
  worker_gone = true;
  return nullptr;
}

bool worker_idle() {
  std::lock_guard<std::mutex> lock(threadlistlock);
  // The thread state is read under threadlistlock, the lock that guards the thread table.
  return threads[worker_index].state == THREAD_IDLE;
}

class StopWorker : public ::testing::Environment {
 public:
  // The sentinel is only sent once the worker is idle, so the hand-over finds it waiting. The
  // second wait keeps the table's condition variables alive until the worker has left.
  void TearDown() override {
    if (worker_index < 0) return;
    ASSERT_TRUE(qvtest::eventually(worker_idle));
    process_new(&stop_worker);
    ASSERT_TRUE(qvtest::eventually([] { return worker_gone.load(); }));
  }
};
::testing::Environment* const stop_worker_at_exit =
    ::testing::AddGlobalTestEnvironment(new StopWorker);

size_t served_count(unsigned id) {
  std::lock_guard<std::mutex> lock(served_mutex);
  size_t n = 0;
  for (const Served& s : served)
    if (s.id == id) ++n;
  return n;
}

// The test's end of a client connection.
using Client = qvtest::Peer;

class ClientPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag started;
    std::call_once(started, [] {
      options().log_level = LOG_ERROR;
      options().max_threads = 4;
      options().thread_timeout = 3600;
      threads_init();
      clientpool_init();
      clientpool_events.add(record_counters);
      ASSERT_GE(thread_create_internal(clientpool_thread, nullptr), 0);
      ASSERT_GE(thread_create_internal(clientclose_thread, nullptr), 0);
      worker_index = thread_create(stand_in_worker, nullptr);
      ASSERT_GE(worker_index, 0);
    });
  }

  void SetUp() override {
    ASSERT_NE(client_pool, nullptr);
    // Taken before the listener opens, so TearDown's check covers the listener and both ends of
    // every accepted connection.
    baseline_ = qvtest::open_fd_count();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so port 0 lets the kernel pick a free port, which getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(listener_, 1024), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    address_ = a;
  }

  void TearDown() override {
    // Restores the factor the load-shedding test changes, whether or not that test finished.
    options().overload_factor = 1;
    client_pool->Clean();
    clients_.clear();
    close(listener_);
    // Polled rather than checked once, since the pool threads may still be closing descriptors
    // after Clean and the client ends are dropped.
    EXPECT_TRUE(qvtest::eventually([&] { return qvtest::open_fd_count() == baseline_; }))
        << "descriptors leaked: " << qvtest::open_fd_count() << " open, " << baseline_ << " before";
  }

  // An accepted client connection as the proxy holds it, and the test's end of it.
  CONNECTION_T* Accept(unsigned id, int requests, int keeptimeout, int timeout, Client** client) {
    // Connects first and then accepts, so the accepted socket, the proxy's side, belongs to this
    // test's connect. The connection is returned unparked; the caller adds it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    clients_.push_back(std::make_unique<Client>(fd));
    *client = clients_.back().get();
    CONNECTION_T* c = connection_new();
    c->client = std::make_unique<Socket>(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    c->ip = "127.0.0.1";
    c->id = id;
    c->requests = requests;
    c->keeptimeout = keeptimeout;
    c->timeout = timeout;
    return c;
  }

  // Parks a connection that has served one request and waits until the pool watches it.
  Client* Park(unsigned id, int keeptimeout = 30) {
    Client* client;
    // The count rises only once the pool has taken the connection, so a later Send cannot race the
    // pool's start of watching it.
    size_t before = client_pool->Count();
    client_pool->Add(Accept(id, 1, keeptimeout, 30, &client));
    EXPECT_TRUE(qvtest::eventually([&] { return client_pool->Count() == before + 1; }));
    return client;
  }

  int baseline_ = 0;
  int listener_ = -1;
  sockaddr_in address_{};
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(ClientPoolTest, AClientThatSendsAgainIsServedByAWorkerAndMayBeParkedAgain) {
  Client* client = Park(11);
  ASSERT_TRUE(qvtest::eventually(worker_idle));
  ASSERT_TRUE(client->Send("park\n"));
  EXPECT_EQ(client->Line(), "ok park");
  EXPECT_EQ(served_count(11), 1u);
  {
    std::lock_guard<std::mutex> lock(served_mutex);
    EXPECT_EQ(served.back().index, worker_index);
  }
  // Back in the pool, and handed over again on the next request.
  ASSERT_TRUE(qvtest::eventually([] { return client_pool->Count() == 1 && worker_idle(); }));
  ASSERT_TRUE(client->Send("close\n"));
  EXPECT_EQ(client->Line(), "ok close");
  EXPECT_TRUE(client->SeesClose());
  EXPECT_EQ(served_count(11), 2u);
  EXPECT_EQ(client_pool->Count(), 0u);
}

// Data sent before the client shuts down its writing side is still handed over and answered, not
// taken as a close.
TEST_F(ClientPoolTest, ARequestFollowedByTheClientsHalfCloseIsStillServed) {
  Client* client = Park(12);
  ASSERT_TRUE(qvtest::eventually(worker_idle));
  ASSERT_TRUE(client->Send("close\n"));
  shutdown(client->fd(), SHUT_WR);
  EXPECT_EQ(client->Line(), "ok close");
  EXPECT_EQ(served_count(12), 1u);
}

// A close from the client is noticed by the pool itself: no worker sees the connection.
TEST_F(ClientPoolTest, AClientThatClosesIsClosedWithoutAWorker) {
  Client* client = Park(13);
  client->Close();
  EXPECT_TRUE(qvtest::eventually([] { return client_pool->Count() == 0; }));
  EXPECT_EQ(served_count(13), 0u);
}

struct SilenceCase {
  const char* name;
  int requests;
  int keeptimeout;
  int timeout;
  bool closed;  // within a few seconds
};

// requests decides which time-out applies: with served requests only keeptimeout counts, and
// before any request only timeout counts. So just the third connection stays, giving a count of 1.
// All three share id 14, which no worker ever records.
TEST_F(ClientPoolTest, SilentClientsAreClosedAfterTheirTimeOut) {
  const SilenceCase cases[] = {
      {"served requests: keep-alive time-out", 1, 1, 30, true},
      {"no request yet: read time-out", 0, 30, 1, true},
      {"served requests: the read time-out does not apply", 1, 30, 1, false},
  };
  std::vector<Client*> clients;
  for (const SilenceCase& c : cases) {
    Client* client;
    client_pool->Add(Accept(14, c.requests, c.keeptimeout, c.timeout, &client));
    clients.push_back(client);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].closed) {
      EXPECT_TRUE(clients[i]->SeesClose(5.0));
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].closed) {
      EXPECT_TRUE(clients[i]->Quiet());
    }
  }
  EXPECT_EQ(client_pool->Count(), 1u);
  EXPECT_EQ(served_count(14), 0u);
}

// "hold" keeps the only worker busy, so the second client's request finds no idle thread. That
// connection is closed unserved and one threading error is counted. Opening the gate lets the held
// connection return to the pool.
TEST_F(ClientPoolTest, AHandOverThatFindsNoThreadClosesTheConnection) {
  Client* held = Park(21);
  ASSERT_TRUE(qvtest::eventually(worker_idle));
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = false;
  }
  ASSERT_TRUE(held->Send("hold\n"));
  ASSERT_EQ(held->Line(), "ok hold");

  long errors_before = threading_errors.load();
  Client* starved = Park(22);
  ASSERT_TRUE(starved->Send("park\n"));
  EXPECT_TRUE(starved->SeesClose());
  EXPECT_EQ(served_count(22), 0u);
  EXPECT_TRUE(qvtest::eventually([&] { return threading_errors.load() == errors_before + 1; }));

  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(qvtest::eventually([] { return client_pool->Count() == 1 && worker_idle(); }));
}

// Connections go in parking order, oldest first, so clients 0 and 1 are shed first. The second
// call goes on from the three that remain.
TEST_F(ClientPoolTest, LoadSheddingClosesTheOldestUntilThreadsPerConnectionSuffice) {
  std::vector<Client*> clients;
  for (unsigned id = 31; id <= 35; ++id) clients.push_back(Park(id));
  ASSERT_EQ(client_pool->Count(), 5u);

  // Four threads: with factor 1 shedding stops at 3 parked (4 / 4 is not below 1).
  options().overload_factor = 1;
  client_pool->load_shedding();
  EXPECT_EQ(client_pool->Count(), 3u);
  EXPECT_TRUE(clients[0]->SeesClose());
  EXPECT_TRUE(clients[1]->SeesClose());
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(clients[i]->Quiet()) << i;

  // Factor 2: shedding stops at 1 parked (4 / 2 is not below 2).
  options().overload_factor = 2;
  client_pool->load_shedding();
  EXPECT_EQ(client_pool->Count(), 1u);
  EXPECT_TRUE(clients[2]->SeesClose());
  EXPECT_TRUE(clients[3]->SeesClose());
  EXPECT_TRUE(clients[4]->Quiet());
}

// Descriptors are checked without polling: Clean frees them before it returns. fd_failure empties
// the pool as well.
TEST_F(ClientPoolTest, CleanClosesEveryParkedConnectionBeforeItReturns) {
  std::vector<Client*> clients;
  for (unsigned id = 51; id <= 53; ++id) clients.push_back(Park(id));
  int open_before = qvtest::open_fd_count();
  client_pool->Clean();
  EXPECT_EQ(qvtest::open_fd_count(), open_before - 3)
      << "the descriptors are free when Clean returns";
  EXPECT_EQ(client_pool->Count(), 0u);
  for (Client* client : clients) EXPECT_TRUE(client->SeesClose());

  // The descriptor relief reaches the pool too.
  Client* another = Park(54);
  fd_failure();
  EXPECT_TRUE(another->SeesClose());
  EXPECT_EQ(client_pool->Count(), 0u);
}

TEST_F(ClientPoolTest, ShowConnectionsListsTheParkedConnectionsOldestFirst) {
  Client* client;
  client_pool->Add(Accept(41, 3, 30, 30, &client));
  client_pool->Add(Accept(42, 1, 30, 30, &client));
  ASSERT_TRUE(qvtest::eventually([] { return client_pool->Count() == 2; }));
  Filebuf buf;
  client_pool->show_connections(&buf);
  // The last cell shows a time that varies from run to run, so any number there is replaced before
  // the page is compared.
  std::string page = std::regex_replace(std::string(buf.view()), std::regex("<td>[0-9]+</td></tr>"),
                                        "<td>IDLE</td></tr>");
  // Rows alternate listeven and listodd in parking order, the Requests column shows c->requests,
  // and the total is filled in by the closing script.
  EXPECT_EQ(page,
            "<table class=\"list\">\n"
            "<tr class=\"dialoghead\"><td id=\"client-pool\" colspan=\"4\" align=\"center\"><b>"
            "Total Client Connections in pool: </b></td></tr>\n"
            "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td>"
            "</tr>\n"
            "<tr class=\"listeven\"><td>41</td><td>127.0.0.1</td><td>3</td><td>IDLE</td></tr>\n"
            "<tr class=\"listodd\"><td>42</td><td>127.0.0.1</td><td>1</td><td>IDLE</td></tr>\n"
            "</table>\n"
            "<script>document.getElementById(\"client-pool\").innerHTML=\"<b>Total Client "
            "Connections in pool: 2</b>\";</script>\n");
}

// Among 1000 parked connections only the one that sends is handed over; its "close" request ends
// it, so the count drops by exactly one.
TEST_F(ClientPoolTest, OneAmongManyParkedClientsIsHandedOverAlone) {
  constexpr unsigned PARKED = 1000;
  std::vector<Client*> clients;
  for (unsigned i = 0; i < PARKED; ++i) {
    Client* client;
    client_pool->Add(Accept(1000 + i, 1, 30, 30, &client));
    clients.push_back(client);
  }
  ASSERT_TRUE(qvtest::eventually([&] { return client_pool->Count() == PARKED; }));
  ASSERT_TRUE(qvtest::eventually(worker_idle));
  ASSERT_TRUE(clients[PARKED / 2]->Send("close\n"));
  EXPECT_EQ(clients[PARKED / 2]->Line(), "ok close");
  EXPECT_EQ(served_count(1000 + PARKED / 2), 1u);
  EXPECT_EQ(client_pool->Count(), PARKED - 1);
}

// A pool whose threads never started still closes a held connection in its destructor: the peer
// sees the close at once, and no descriptor is left over.
TEST(ClientPoolLifetime, APoolWhoseThreadsNeverRanClosesWhatItHoldsWhenDestroyed) {
  int baseline = qvtest::open_fd_count();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    ClientPool pool;
    CONNECTION_T* c = connection_new();
    c->client = std::make_unique<Socket>(pair[0]);
    pool.Add(c);
  }
  Client peer(pair[1]);
  EXPECT_TRUE(peer.SeesClose(0.1));
  peer.Close();
  EXPECT_EQ(qvtest::open_fd_count(), baseline);
}

}  // namespace
