#include "http/serverpool.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/compat.h"
#include "config/general.h"
#include "config/xml.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "harness.h"
#include "http/connection.h"
#include "net/socket.h"
#include "peer.h"

namespace {

// The far end of a pooled connection: the upstream server's socket.
using qvtest::Peer;

// Loopback connections standing in for upstream servers: the proxy's end goes into the pool as
// a Socket, the server's end stays with the test.
class Upstreams {
 public:
  Upstreams() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "loopback listener: " << strerror(errno);
    address_ = a;
  }
  ~Upstreams() { close(listener_); }

  // A connected pair: the proxy's Socket (caller owns) and the server's end.
  std::pair<Socket*, std::unique_ptr<Peer>> Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    int server = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server, 0);
    return {new Socket(fd), std::make_unique<Peer>(server)};
  }

 private:
  int listener_ = -1;
  sockaddr_in address_{};
};

int lines_containing(const char* text) {
  int n = 0;
  ReadLock lock(global.logbuffer->lock);
  for (LOGBUFFER_ENTRY* e = global.logbuffer->newest; e; e = e->older)
    if (std::strstr(e->line, text)) ++n;
  return n;
}

class ServerPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    options().log_level = LOG_ERROR;
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    if (global.logbuffer == nullptr) global.logbuffer = logbuffer_create(1000);
  }

  void SetUp() override {
    baseline_ = qvtest::open_fd_count();
    general_ = std::make_unique<GeneralSection>();
    general_section = general_.get();
    Limits(64, 60);
    logbuffer_clear(global.logbuffer);
  }

  void TearDown() override {
    pool_.reset();
    general_section = nullptr;
    general_.reset();
    peers_.clear();
    EXPECT_EQ(qvtest::open_fd_count(), baseline_) << "descriptors leaked";
  }

  void Limits(int poolsize, int pooltimeout) {
    std::string error;
    std::string path =
        dir_.write("c.xml", "<quorvelin><general><poolsize>" + std::to_string(poolsize) +
                                "</poolsize><pooltimeout>" + std::to_string(pooltimeout) +
                                "</pooltimeout></general></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
    ASSERT_EQ(general_->poolsize_get(), poolsize);
  }

  // Pools a fresh connection under the key and returns its Socket (now owned by the pool) and
  // the server's end.
  Socket* Pool(const char* protocol, const char* host, int port, const char* user,
               const char* password, unsigned id, Peer** peer = nullptr) {
    auto [socket, server] = upstreams_.Connect();
    if (peer) *peer = server.get();
    peers_.push_back(std::move(server));
    pool_->Add(socket, protocol, host, port, user, password, id);
    return socket;
  }

  qvtest::TempDir dir_;
  std::unique_ptr<GeneralSection> general_;
  std::unique_ptr<ServerPool> pool_ = std::make_unique<ServerPool>();
  Upstreams upstreams_;
  std::vector<std::unique_ptr<Peer>> peers_;
  int baseline_ = 0;
};

struct FindCase {
  const char* name;
  const char* protocol;
  const char* host;
  int port;
  const char* user;
  const char* password;
  unsigned id;
  bool hit;
};

TEST_F(ServerPoolTest, FindMatchesTheWholeKey) {
  const FindCase cases[] = {
      {"same key, other letter case", "HTTP", "example.ORG", 80, "bob", "S3cret", SERVERPOOL_COMMON,
       true},
      {"password in other letter case", "http", "example.org", 80, "Bob", "s3CRET",
       SERVERPOOL_COMMON, false},
      {"no credentials", "http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON, false},
      {"user without password", "http", "example.org", 80, "Bob", nullptr, SERVERPOOL_COMMON,
       false},
      {"other user", "http", "example.org", 80, "alice", "S3cret", SERVERPOOL_COMMON, false},
      {"other port", "http", "example.org", 81, "Bob", "S3cret", SERVERPOOL_COMMON, false},
      {"other protocol", "ftp", "example.org", 80, "Bob", "S3cret", SERVERPOOL_COMMON, false},
      {"other host", "http", "example.net", 80, "Bob", "S3cret", SERVERPOOL_COMMON, false},
      {"a client's private id", "http", "example.org", 80, "Bob", "S3cret", 7, false},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    Socket* pooled = Pool("http", "Example.org", 80, "Bob", "S3cret", SERVERPOOL_COMMON);
    Socket* found = pool_->Find(c.protocol, c.host, c.port, c.user, c.password, c.id);
    EXPECT_EQ(found, c.hit ? pooled : nullptr);
    EXPECT_EQ(pool_->Count(), c.hit ? 0u : 1u);
    delete found;
    pool_->Clean(1);
  }
}

TEST_F(ServerPoolTest, UnauthenticatedEntriesServeOnlyRequestsWithoutCredentials) {
  Socket* plain = Pool("http", "example.org", 80, nullptr, "", SERVERPOOL_COMMON);
  EXPECT_EQ(pool_->Find("http", "example.org", 80, "bob", "", SERVERPOOL_COMMON), nullptr);
  Socket* found = pool_->Find("http", "example.org", 80, "", nullptr, SERVERPOOL_COMMON);
  EXPECT_EQ(found, plain);
  delete found;
}

TEST_F(ServerPoolTest, FoundSocketCarriesNothingFromItsLastRequest) {
  auto [socket, server] = upstreams_.Connect();
  socket->PushFront("left over", 9);
  socket->Freeze(true);
  socket->Write("queued", 6);
  socket->CallBackAdd([](void*, unsigned, const char*) { return 0; }, nullptr, SOCKET_EVENT_READ);
  pool_->Add(socket, "http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  Socket* found = pool_->Find("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  ASSERT_EQ(found, socket);
  EXPECT_EQ(found->in_len, 0u);
  EXPECT_EQ(found->out_len, 0u);
  EXPECT_TRUE(found->callbacks.empty());
  EXPECT_FALSE(found->frozen);
  delete found;
}

TEST_F(ServerPoolTest, TheOldestMatchingEntryIsTakenFirst) {
  Socket* first = Pool("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  Socket* second = Pool("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  Socket* a = pool_->Find("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  Socket* b = pool_->Find("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, second);
  EXPECT_EQ(pool_->Find("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON), nullptr);
  delete a;
  delete b;
}

TEST_F(ServerPoolTest, PrivateEntriesBelongToTheirClientAndOutliveExpiry) {
  Limits(64, 0);
  Peer* first_peer;
  Pool("http", "parent", 3128, nullptr, nullptr, 7, &first_peer);
  // A client owns at most one private connection: the second replaces the first.
  Socket* second = Pool("http", "parent", 3128, nullptr, nullptr, 7);
  EXPECT_TRUE(first_peer->SeesClose());
  EXPECT_EQ(pool_->Count(), 1u);

  pool_->Clean(0);
  pool_->Clean(1);
  EXPECT_EQ(pool_->Count(), 1u);
  EXPECT_EQ(pool_->Find("http", "parent", 3128, nullptr, nullptr, SERVERPOOL_COMMON), nullptr);
  EXPECT_EQ(pool_->Find("http", "parent", 3128, nullptr, nullptr, 8), nullptr);
  Socket* found = pool_->Find("http", "parent", 3128, nullptr, nullptr, 7);
  EXPECT_EQ(found, second);
  delete found;
}

TEST_F(ServerPoolTest, CloseMyTunnelClosesOnlyThatClientsEntries) {
  Peer* mine;
  Pool("http", "parent", 3128, nullptr, nullptr, 7, &mine);
  Pool("http", "parent", 3128, nullptr, nullptr, 8);
  Pool("http", "parent", 3128, nullptr, nullptr, SERVERPOOL_COMMON);
  EXPECT_EQ(pool_->CloseMyTunnel(SERVERPOOL_COMMON), 0);
  EXPECT_EQ(pool_->CloseMyTunnel(7), 1);
  EXPECT_TRUE(mine->SeesClose());
  EXPECT_EQ(pool_->CloseMyTunnel(7), 0);
  EXPECT_EQ(pool_->Count(), 2u);
}

TEST_F(ServerPoolTest, CleaningExpiresIdleCommonEntries) {
  Limits(64, 0);
  Peer* common;
  Pool("http", "a", 80, nullptr, nullptr, SERVERPOOL_COMMON, &common);
  Pool("http", "b", 80, nullptr, nullptr, 3);
  pool_->Clean(0);
  EXPECT_TRUE(common->SeesClose());
  EXPECT_EQ(pool_->Count(), 1u);

  Limits(64, 3600);
  Pool("http", "c", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  pool_->Clean(0);
  EXPECT_EQ(pool_->Count(), 2u) << "a fresh entry survives";
  pool_->Clean(1);
  EXPECT_EQ(pool_->Count(), 1u) << "force closes every common entry";
}

TEST_F(ServerPoolTest, CleaningTrimsToALoweredPoolSize) {
  Peer* oldest;
  Pool("http", "a", 80, nullptr, nullptr, SERVERPOOL_COMMON, &oldest);
  Pool("http", "b", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  Socket* newest = Pool("http", "c", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  Limits(2, 3600);
  pool_->Clean(0);
  EXPECT_EQ(pool_->Count(), 2u);
  Socket* found = pool_->Find("http", "c", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  EXPECT_EQ(found, newest);
  delete found;
}

TEST_F(ServerPoolTest, AFullPoolDropsTheOldestAndWarnsOnceUntilCleaned) {
  Limits(2, 3600);
  Peer* oldest;
  Pool("http", "a", 80, "bob", "hunter2", SERVERPOOL_COMMON, &oldest);
  Pool("http", "b", 80, "bob", "hunter2", SERVERPOOL_COMMON);
  EXPECT_EQ(lines_containing("is inadequate"), 0);
  Pool("http", "c", 80, "bob", "hunter2", SERVERPOOL_COMMON);
  EXPECT_TRUE(oldest->SeesClose());
  EXPECT_EQ(pool_->Count(), 2u);
  EXPECT_EQ(pool_->Find("http", "a", 80, "bob", "hunter2", SERVERPOOL_COMMON), nullptr);
  EXPECT_EQ(lines_containing("Connection Pool: size:2 is inadequate, users accessing "
                             "http://bob:*@c:80 could report problems"),
            1);
  EXPECT_EQ(lines_containing("hunter2"), 0) << "the password must not be logged";

  Pool("http", "d", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  EXPECT_EQ(lines_containing("is inadequate"), 1);
  pool_->Clean(0);
  Pool("http", "e", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  EXPECT_EQ(lines_containing("is inadequate"), 2);
}

TEST_F(ServerPoolTest, NothingIsPooledWithAPoolSizeOfZero) {
  Limits(0, 60);
  Peer* peer;
  Pool("http", "a", 80, nullptr, nullptr, SERVERPOOL_COMMON, &peer);
  EXPECT_EQ(pool_->Count(), 0u);
  EXPECT_TRUE(peer->SeesClose());
}

TEST_F(ServerPoolTest, AFailedSocketIsDestroyedNotPooled) {
  auto [socket, server] = upstreams_.Connect();
  socket->failed = true;
  pool_->Add(socket, "http", "a", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  EXPECT_EQ(pool_->Count(), 0u);
  EXPECT_TRUE(server->SeesClose());
}

struct StaleCase {
  const char* name;
  void (*spoil)(Peer& peer);
};

TEST_F(ServerPoolTest, UnusableConnectionsAreNeverHandedOut) {
  const StaleCase cases[] = {
      {"closed by the server", [](Peer& p) { p.Close(); }},
      {"reset by the server", [](Peer& p) { p.Reset(); }},
      {"bytes nobody asked for",
       [](Peer& p) { ASSERT_TRUE(p.Send("HTTP/1.1 408 Request Timeout\r\n\r\n")); }},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Peer* stale;
    Socket* spoiled = Pool("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON, &stale);
    Socket* healthy = Pool("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    c.spoil(*stale);
    // Only once the loopback has delivered the end, the reset or the bytes.
    ASSERT_TRUE(qvtest::eventually([&] {
      pollfd p{spoiled->fd, POLLIN, 0};
      return poll(&p, 1, 0) > 0;
    }));
    Socket* found = pool_->Find("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    EXPECT_EQ(found, healthy) << "the stale entry is skipped, the healthy one behind it found";
    EXPECT_EQ(pool_->Count(), 0u) << "the stale entry is destroyed";
    delete found;
  }
}

// The look that tells a live entry from a stale one also tells the caller whether the request
// can go out on it now, so that it need not look again.
TEST_F(ServerPoolTest, FindTellsWhetherTheSocketCanTakeBytesNow) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "send queue full" : "idle");
    Socket* pooled = Pool("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    if (full) {
      // The server reads nothing: fill everything between the two ends.
      const std::string block(65536, 'x');
      while (send(pooled->fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
    }
    bool writable = full;
    Socket* found =
        pool_->Find("http", "example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON, &writable);
    ASSERT_EQ(found, pooled);
    EXPECT_EQ(writable, !full);
    found->failed = true;  // nothing more is to be sent on it
    delete found;
  }
}

TEST_F(ServerPoolTest, DescriptorReliefEmptiesTheCommonPart) {
  ServerPool* saved = server_pool;
  server_pool = pool_.get();
  serverpool_init();
  auto [added, added_peer] = upstreams_.Connect();
  EXPECT_TRUE(serverpool_add(added, "http", "a", 80, nullptr, nullptr, SERVERPOOL_COMMON));
  Peer* common;
  Pool("http", "b", 80, nullptr, nullptr, SERVERPOOL_COMMON, &common);
  Pool("http", "c", 80, nullptr, nullptr, 9);
  fd_failure();
  EXPECT_TRUE(added_peer->SeesClose());
  EXPECT_TRUE(common->SeesClose());
  EXPECT_EQ(pool_->Count(), 1u);
  serverpool_close_tunnel(9);
  EXPECT_EQ(pool_->Count(), 0u);
  server_pool = saved;
  server_pool_relief.remove(serverpool_relieve);
}

// The cleaning thread runs for the life of the process, so its pool does too.
TEST_F(ServerPoolTest, TheCleaningThreadExpiresCommonEntries) {
  static ServerPool* lasting = new ServerPool();
  static std::once_flag started;
  std::call_once(started, [] {
    serverpool_clean_period_set(1);
    std::thread(serverpool_clean, lasting).detach();
  });
  Limits(64, 1);
  auto [common, common_peer] = upstreams_.Connect();
  auto [owned, owned_peer] = upstreams_.Connect();
  lasting->Add(common, "http", "a", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  lasting->Add(owned, "http", "a", 80, nullptr, nullptr, 5);
  EXPECT_TRUE(common_peer->SeesClose(6.0));
  EXPECT_EQ(lasting->Count(), 1u) << "the private entry stays";
  EXPECT_EQ(lasting->CloseMyTunnel(5), 1);
}

// The listing names each entry's key without its password, oldest first, and drops what Find
// took out.
TEST_F(ServerPoolTest, ListingShowsEveryEntryWithoutPasswords) {
  EXPECT_TRUE(pool_->Listing().empty());
  Pool("http", "a.example", 80, "", "", SERVERPOOL_COMMON);
  Pool("https", "b.example", 443, "alice", "secret", 7);
  Pool("http", "c.example", 8080, "", "", SERVERPOOL_COMMON);
  delete pool_->Find("http", "c.example", 8080, "", "", SERVERPOOL_COMMON);

  const std::vector<ServerPoolListing> listing = pool_->Listing();
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].protocol, "http");
  EXPECT_EQ(listing[0].host, "a.example");
  EXPECT_EQ(listing[0].port, 80);
  EXPECT_EQ(listing[0].user, "");
  EXPECT_EQ(listing[0].id, SERVERPOOL_COMMON);
  EXPECT_EQ(listing[1].protocol, "https");
  EXPECT_EQ(listing[1].host, "b.example");
  EXPECT_EQ(listing[1].port, 443);
  EXPECT_EQ(listing[1].user, "alice");
  EXPECT_EQ(listing[1].id, 7u);
  for (const ServerPoolListing& entry : listing) {
    EXPECT_GE(entry.age, 0);
    EXPECT_LE(entry.age, 5);
  }
}

}  // namespace
