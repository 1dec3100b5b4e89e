// The disk stores across the end of the daemon: an orderly stop and a start again with the same
// configuration, and a SIGKILL in the middle of heavy caching. The origin server lives through
// both daemons, so that its request counts tell what the second daemon took from its stores;
// every body names its path and offsets, so that a torn, shifted or misplaced object shows.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cache_setup.h"
#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"

namespace {

using qvtest::CacheSettings;
using qvtest::Daemon;
using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::PathBody;
using qvtest::ProxyClient;
using qvtest::Reply;

bool is_hit(const Reply& r) {
  return r.header("X-Cache").starts_with("HIT from Quorvelin ");
}

// The size of the body of each path: the number after its last '/' (0 when there is none).
uint64_t size_of(const std::string& path) {
  size_t at = path.rfind('/');
  return std::strtoull(path.c_str() + at + 1, nullptr, 10);
}

class CacheRestartTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  void SetUp() override {
    // Paths ".../<size>" answer with PathBody(path, size), fresh for an hour; paths under
    // /slow/ hold their second half back while the gate is shut.
    origin_.on_default([gate = gate_](const OriginRequest& req) {
      const PathBody body(req.path, size_of(req.path));
      const bool slow = req.path.starts_with("/slow/");
      OriginResponse r = OriginResponse::text(200, "", "application/octet-stream");
      r.headers.emplace_back("Cache-Control", "max-age=3600");
      r.generated_size = body.size();
      r.fill = [body, slow, gate](uint64_t at, char* out, size_t n) {
        if (slow && at >= body.size() / 2) gate->wait_open(std::chrono::seconds(90));
        body.fill(at, out, n);
      };
      return r;
    });
  }

  // A daemon with its logs in a directory of its own (one per run) and the test's cache.
  std::unique_ptr<Daemon> start(const qvtest::TempDir& run, const CacheSettings& cache) {
    auto d = std::make_unique<Daemon>(
        run, [&](int port) { return qvtest::cache_config_text(cache, port, run); });
    EXPECT_TRUE(d->ready()) << qvtest::read_file(run.file("stdout"));
    return d;
  }

  std::string url(const std::string& path) const { return origin_.url(path); }

  size_t seen(const std::string& path) const {
    size_t n = 0;
    for (const OriginRequest& r : origin_.requests()) n += r.path == path;
    return n;
  }

  qvtest::TempDir stores_;
  std::shared_ptr<qvtest::Gate> gate_ = std::make_shared<qvtest::Gate>();
  OriginServer origin_;
};

TEST_F(CacheRestartTest, StoredObjectsAreServedAfterAStopAndAStart) {
  CacheSettings cache;
  const std::string store = stores_.file("store");
  std::filesystem::create_directory(store);
  cache.stores.push_back(qvtest::disk_store(store));
  const std::vector<std::string> paths = {"/r/1",      "/r/1024",    "/r/65536",
                                          "/r/200000", "/r/3145728", "/r/a?q=1/777"};

  qvtest::TempDir run1;
  {
    auto daemon = start(run1, cache);
    ASSERT_TRUE(daemon->ready());
    ProxyClient client(daemon->port());
    for (const std::string& p : paths) {
      Reply r = client.fetch(url(p));
      ASSERT_EQ(r.code, CURLE_OK) << p;
      ASSERT_TRUE(r.body == PathBody(p, size_of(p)).whole()) << p;
      // A hit now means the object is complete in the store.
      ASSERT_TRUE(is_hit(client.fetch(url(p)))) << p;
    }
  }  // stopped with SIGTERM, and it must exit with status 0

  // Store files are named by a digest, never by the URL.
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(store)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("journal")) continue;
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]+"))) << e.path();
    files += e.is_regular_file();
  }
  EXPECT_GE(files, paths.size());

  qvtest::TempDir run2;
  auto daemon = start(run2, cache);
  ASSERT_TRUE(daemon->ready());
  ProxyClient client(daemon->port());
  for (const std::string& p : paths) {
    Reply r = client.fetch(url(p));
    ASSERT_EQ(r.code, CURLE_OK) << p;
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_TRUE(r.body == PathBody(p, size_of(p)).whole()) << p << ": not the stored bytes";
    EXPECT_TRUE(is_hit(r)) << p << "\n" << r.head;
    EXPECT_EQ(seen(p), 1u) << p << " was fetched again from the origin";
  }
}

// The fields a 304 brings replace the stored ones in the store file too: after a restart the
// object is served with them, fresh for the lifetime the 304 gave it.
TEST_F(CacheRestartTest, HeadUpdatedByARevalidationSurvivesARestart) {
  for (bool checksum : {false, true}) {
    const std::string name = checksum ? "summed" : "plain";
    const std::string store = stores_.file(name);
    std::filesystem::create_directory(store);
    CacheSettings cache;
    cache.stores.push_back(qvtest::disk_store(store));
    cache.stores.back().checksum = checksum;
    const std::string path = "/updated/" + name + "/20000";
    const PathBody body(path, 20000);
    origin_.on(path, [body](const OriginRequest& req) {
      if (req.has_header("If-None-Match")) {
        OriginResponse r = OriginResponse::text(304, "");
        r.headers = {{"Cache-Control", "max-age=3600"}, {"X-Updated", "yes"}};
        return r;
      }
      // Expired at once: only the 304 gives it a lifetime.
      OriginResponse r = OriginResponse::text(200, body.whole(), "application/octet-stream");
      r.headers = {{"Expires", "0"}, {"ETag", "\"u\""}};
      return r;
    });
    {
      qvtest::TempDir run;
      auto daemon = start(run, cache);
      ASSERT_TRUE(daemon->ready());
      ProxyClient client(daemon->port());
      ASSERT_TRUE(client.fetch(url(path)).body == body.whole()) << name;
      Reply refreshed = client.fetch(url(path));
      ASSERT_TRUE(refreshed.body == body.whole()) << name;
      EXPECT_EQ(refreshed.header("X-Updated"), "yes") << name << "\n" << refreshed.head;
      ASSERT_EQ(seen(path), 2u) << name;
    }
    qvtest::TempDir run;
    auto daemon = start(run, cache);
    ASSERT_TRUE(daemon->ready());
    ProxyClient client(daemon->port());
    Reply r = client.fetch(url(path));
    ASSERT_EQ(r.code, CURLE_OK) << name;
    EXPECT_TRUE(r.body == body.whole()) << name << ": not the stored body";
    EXPECT_EQ(r.header("Content-Length"), "20000") << name;
    EXPECT_EQ(r.header("X-Updated"), "yes") << name << "\n" << r.head;
    EXPECT_TRUE(is_hit(r)) << name << "\n" << r.head;
    EXPECT_EQ(seen(path), 2u) << name << ": the 304's lifetime was lost in the restart";
  }
}

// A head updated while a slow client still reads the object from its old file: that client gets
// the old file's bytes whole, the others the updated head with the same body, and once the slow
// client is done (and after a restart) the object comes from the rewritten file.
TEST_F(CacheRestartTest, HeadUpdatedWhileAReaderHoldsTheOldFile) {
  const std::string store = stores_.file("store");
  std::filesystem::create_directory(store);
  CacheSettings cache;
  cache.stores.push_back(qvtest::disk_store(store));
  const std::string path = "/held/8388608";
  const PathBody body(path, 8388608);
  auto rounds = std::make_shared<std::atomic<int>>(0);
  origin_.on(path, [body, rounds](const OriginRequest& req) {
    if (req.has_header("If-None-Match")) {
      // Confirmed, still without a lifetime: every use revalidates and updates the head.
      OriginResponse r = OriginResponse::text(304, "");
      r.headers = {{"Expires", "0"}, {"X-Round", std::to_string(++*rounds)}};
      return r;
    }
    OriginResponse r = OriginResponse::text(200, "", "application/octet-stream");
    r.headers = {{"Expires", "0"}, {"ETag", "\"h\""}};
    r.generated_size = body.size();
    r.fill = [body](uint64_t at, char* out, size_t n) { body.fill(at, out, n); };
    return r;
  });
  {
    qvtest::TempDir run;
    auto daemon = start(run, cache);
    ASSERT_TRUE(daemon->ready());
    ProxyClient client(daemon->port());
    ASSERT_TRUE(client.fetch(url(path)).body == body.whole());

    // The slow client: a small receive window, and nothing read until the others are served.
    const int slow = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(slow, 0);
    const int window = 4096;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<uint16_t>(daemon->port()));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy), 0);
    const std::string request = "GET " + url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(slow, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Its head first: the object is being sent to it from then on.
    std::string slow_answer;
    char buffer[65536];
    while (slow_answer.find("\r\n\r\n") == std::string::npos) {
      const ssize_t k = recv(slow, buffer, 512, 0);
      ASSERT_GT(k, 0) << slow_answer;
      slow_answer.append(buffer, static_cast<size_t>(k));
    }
    ASSERT_EQ(rounds->load(), 1);

    Reply meanwhile = client.fetch(url(path));
    EXPECT_TRUE(meanwhile.body == body.whole()) << "a body torn while its head was updated";
    EXPECT_EQ(meanwhile.header("X-Round"), "2") << meanwhile.head;

    for (;;) {
      const ssize_t k = recv(slow, buffer, sizeof buffer, 0);
      if (k <= 0) break;
      slow_answer.append(buffer, static_cast<size_t>(k));
      const size_t head_end = slow_answer.find("\r\n\r\n");
      if (head_end != std::string::npos && slow_answer.size() - head_end - 4 >= body.size()) break;
    }
    close(slow);
    const size_t head_end = slow_answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(slow_answer.find("X-Round: 1\r\n"), std::string::npos)
        << slow_answer.substr(0, head_end);
    EXPECT_TRUE(slow_answer.substr(head_end + 4) == body.whole())
        << "the slow client's body is torn";

    Reply after = client.fetch(url(path));
    EXPECT_TRUE(after.body == body.whole()) << "the rewritten file does not hold the body";
    EXPECT_EQ(after.header("X-Round"), "3") << after.head;
  }
  qvtest::TempDir run;
  auto daemon = start(run, cache);
  ASSERT_TRUE(daemon->ready());
  ProxyClient client(daemon->port());
  Reply restarted = client.fetch(url(path));
  EXPECT_TRUE(restarted.body == body.whole()) << "the rewritten file lost the body";
  EXPECT_EQ(restarted.header("X-Round"), "4") << restarted.head;
  EXPECT_EQ(seen(path), 5u);
}

// A store folder met for the first time, empty, starts a new store; one that holds objects but
// lost its journal really did lose them, and says so.
TEST_F(CacheRestartTest, FirstStartOfAStoreIsNotReportedAsALoss) {
  const std::string loss = "journal missing, all cached objects have been lost";
  const std::string store = stores_.file("store");
  std::filesystem::create_directory(store);
  CacheSettings cache;
  cache.stores.push_back(qvtest::disk_store(store));
  const std::string path = "/first/5000";
  {
    qvtest::TempDir run;
    auto daemon = start(run, cache);
    ASSERT_TRUE(daemon->ready());
    EXPECT_FALSE(qvtest::contains(daemon->native_log(), loss)) << daemon->native_log();
    EXPECT_TRUE(qvtest::contains(daemon->native_log(), "new store started"))
        << daemon->native_log();
    ProxyClient client(daemon->port());
    ASSERT_EQ(client.fetch(url(path)).body, PathBody(path, 5000).whole());
    ASSERT_TRUE(is_hit(client.fetch(url(path))));
  }
  for (const char* journal : {"journal", "journal.new"})
    std::filesystem::remove(std::filesystem::path(store) / journal);
  qvtest::TempDir run;
  auto daemon = start(run, cache);
  ASSERT_TRUE(daemon->ready());
  EXPECT_TRUE(qvtest::contains(daemon->native_log(), loss)) << daemon->native_log();
  EXPECT_FALSE(qvtest::contains(daemon->native_log(), "new store started")) << daemon->native_log();
}

// A store folder that does not exist is more likely a wrong path or an unmounted disk than a
// wish to fill the folder above it: the proxy says so, makes nothing, and keeps caching in memory.
TEST_F(CacheRestartTest, MissingStoreFolderIsReportedAndNotMade) {
  CacheSettings cache;
  const std::string store = stores_.file("not/made");
  cache.stores.push_back(qvtest::disk_store(store));
  const std::string path = "/made/4096";
  qvtest::TempDir run;
  auto daemon = start(run, cache);
  ASSERT_TRUE(daemon->ready());
  ProxyClient client(daemon->port());
  ASSERT_EQ(client.fetch(url(path)).body, PathBody(path, 4096).whole());
  EXPECT_TRUE(is_hit(client.fetch(url(path)))) << "memory still caches";
  EXPECT_FALSE(std::filesystem::exists(store));
  EXPECT_TRUE(qvtest::contains(daemon->native_log(), "no such folder, the store is not used"))
      << daemon->native_log();
}

// The store file of the object whose body names `path`, "" when there is none.
std::string store_file_of(const std::string& store, const std::string& path) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(store)) {
    if (!e.is_regular_file() || e.path().filename().string().starts_with("journal")) continue;
    if (qvtest::read_file(e.path()).find(path + " 000000000000 ") != std::string::npos)
      return e.path();
  }
  return "";
}

// A store file changed behind the proxy's back while it was stopped is not served as it is: a
// checksum mismatch or a length that is not the announced one drops the object.
TEST_F(CacheRestartTest, DamagedStoreFilesAreNotServed) {
  const struct {
    const char* name;
    bool checksum;
    bool truncate;  // else one byte of the body changes
  } cases[] = {{"flipped", true, false}, {"truncated", false, true}};
  for (const auto& c : cases) {
    const std::string store = stores_.file(c.name);
    std::filesystem::create_directory(store);
    CacheSettings cache;
    cache.stores.push_back(qvtest::disk_store(store));
    cache.stores.back().checksum = c.checksum;
    const std::string damaged = std::string("/damaged/") + c.name + "/30000";
    const std::string intact = std::string("/intact/") + c.name + "/30000";
    {
      qvtest::TempDir run;
      auto daemon = start(run, cache);
      ASSERT_TRUE(daemon->ready());
      ProxyClient client(daemon->port());
      for (const std::string& p : {damaged, intact}) {
        ASSERT_EQ(client.fetch(url(p)).body, PathBody(p, 30000).whole()) << c.name;
        ASSERT_TRUE(is_hit(client.fetch(url(p)))) << c.name;
      }
    }
    const std::string file = store_file_of(store, damaged);
    ASSERT_FALSE(file.empty()) << c.name;
    const auto size = std::filesystem::file_size(file);
    if (c.truncate) {
      std::filesystem::resize_file(file, size - 1000);
    } else {
      std::string bytes = qvtest::read_file(file);
      bytes[bytes.size() - 5000] ^= 0x20;
      qvtest::TempDir scratch;
      std::filesystem::copy_file(scratch.write("x", bytes), file,
                                 std::filesystem::copy_options::overwrite_existing);
    }

    qvtest::TempDir run;
    auto daemon = start(run, cache);
    ASSERT_TRUE(daemon->ready());
    ProxyClient client(daemon->port());
    Reply r = client.fetch(url(damaged));
    ASSERT_EQ(r.code, CURLE_OK) << c.name;
    EXPECT_TRUE(r.body == PathBody(damaged, 30000).whole()) << c.name << ": damaged bytes served";
    EXPECT_EQ(seen(damaged), 2u) << c.name;
    // The undamaged object passes the same checks.
    Reply ok = client.fetch(url(intact));
    EXPECT_TRUE(ok.body == PathBody(intact, 30000).whole()) << c.name;
    EXPECT_TRUE(is_hit(ok)) << c.name;
  }
}

// A crash leaves objects half written, journals with records of objects still being written and
// perhaps a journal rewrite cut short. After the restart nothing of that may be served.
TEST_F(CacheRestartTest, KillDuringHeavyCachingNeverServesATornObject) {
  CacheSettings cache;
  std::filesystem::create_directory(stores_.file("store"));
  cache.stores.push_back(qvtest::disk_store(stores_.file("store")));
  cache.journal_entries = 64;  // journals are rewritten while the load runs

  // Settled objects: complete and served from the cache before the load starts.
  std::vector<std::string> settled;
  for (int i = 0; i < 12; ++i)
    settled.push_back("/settled/" + std::to_string(i) + "/" + std::to_string(1000 + i * 9000));
  // The load: each client fetches its small objects, then one slow large one that stays half
  // written until the kill, then more that it never gets to.
  constexpr int kClients = 8;
  std::vector<std::vector<std::string>> load(kClients);
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < 24; ++i) {
      uint64_t size = 500 + static_cast<uint64_t>((c * 24 + i) * 7919 % 120000);
      load[c].push_back("/load/" + std::to_string(c) + "-" + std::to_string(i) + "/" +
                        std::to_string(size));
    }
    load[c].push_back("/slow/" + std::to_string(c) + "/" + std::to_string((2 + c % 3) << 20));
    for (int i = 24; i < 30; ++i)
      load[c].push_back("/load/" + std::to_string(c) + "-" + std::to_string(i) + "/70000");
  }

  qvtest::TempDir run1;
  auto daemon = start(run1, cache);
  ASSERT_TRUE(daemon->ready());
  {
    ProxyClient client(daemon->port());
    for (const std::string& p : settled) {
      ASSERT_EQ(client.fetch(url(p)).body, PathBody(p, size_of(p)).whole()) << p;
      ASSERT_TRUE(is_hit(client.fetch(url(p)))) << p;
    }
  }

  std::atomic<int> completed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ProxyClient client(daemon->port());
      for (const std::string& p : load[c]) {
        Reply r = client.fetch(url(p));
        if (r.code != CURLE_OK) return;  // the proxy is gone
        EXPECT_TRUE(r.body == PathBody(p, size_of(p)).whole()) << p << " before the kill";
        ++completed;
      }
    });
  }
  // Kill once half of the slow objects are half written and plenty of others are done.
  bool loaded = qvtest::eventually(
      [&] { return gate_->waiting() >= kClients / 2 && completed >= kClients * 12; }, 60);
  EXPECT_TRUE(loaded) << gate_->waiting() << " slow objects waiting, " << completed
                      << " objects done";
  ASSERT_TRUE(daemon->kill_hard());
  gate_->open();
  for (std::thread& t : clients) t.join();

  // The killed daemon goes before the folder of the next run is made, so it never outlives it.
  daemon.reset();
  qvtest::TempDir run2;
  auto restarted = start(run2, cache);
  ASSERT_TRUE(restarted->ready());
  ProxyClient client(restarted->port());
  for (const std::string& p : settled) {
    Reply r = client.fetch(url(p));
    ASSERT_EQ(r.code, CURLE_OK) << p;
    EXPECT_TRUE(r.body == PathBody(p, size_of(p)).whole()) << p << ": not the stored bytes";
    EXPECT_TRUE(is_hit(r)) << p << " was lost with the crash";
    EXPECT_EQ(seen(p), 1u) << p;
  }
  int hits = 0;
  for (const auto& paths : load) {
    for (const std::string& p : paths) {
      // Twice: what the first request left in the cache must be right as well.
      for (int round = 0; round < 2; ++round) {
        Reply r = client.fetch(url(p));
        ASSERT_EQ(r.code, CURLE_OK) << p;
        EXPECT_EQ(r.status, 200) << p;
        EXPECT_EQ(r.body.size(), size_of(p)) << p << " round " << round;
        EXPECT_TRUE(r.body == PathBody(p, size_of(p)).whole()) << p << " round " << round;
        hits += round == 0 && is_hit(r);
        // Half written when the proxy died: never complete, so never to be served from a store.
        if (round == 0 && p.starts_with("/slow/")) {
          EXPECT_FALSE(is_hit(r)) << p << " was served half written";
        }
      }
    }
  }
  RecordProperty("hits_after_restart", hits);
}

}  // namespace
