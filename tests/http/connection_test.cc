#include "http/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atom.h"
#include "base/filebuf.h"
#include "general_fixture.h"
#include "http/header.h"
#include "http/serverpool.h"
#include "net/socket.h"

namespace {

// What the higher units were asked to do by the reset and the freeing.
struct Calls {
  std::vector<std::string> cache;
  std::vector<std::string> released;  // objects handed back to the units that made them
};
Calls* calls = nullptr;

void record_cache(CacheHandle*, bool failed, bool caching) {
  calls->cache.push_back(std::string(failed ? "invalidate" : "close") + (caching ? "+keep" : ""));
}

// The cache's handle as the record sees it: opaque, only passed back.
CacheHandle cache_handle;

// A page parse that records its own end: a missing or a second release shows at once.
struct RecordedParse : PageParse {
  ~RecordedParse() override { calls->released.push_back("html stream"); }
};

class ConnectionRecord : public testing::Test {
 protected:
  void SetUp() override {
    calls = &record;
    cache_object_release.add(record_cache);
    saved_pool = server_pool;
    server_pool = &pool;
  }
  void TearDown() override {
    server_pool = saved_pool;
    pool.Clean(1);
    pool.CloseMyTunnel(7);
    for (int fd : peers) close(fd);
    cache_object_release.remove(record_cache);
    calls = nullptr;
  }

  // Whether the pool holds a socket under the key; one found is destroyed.
  bool pooled_under(const char* host, int port, unsigned id, const char* user = "u",
                    const char* password = "p") {
    Socket* found = pool.Find("http", host, port, user, password, id);
    delete found;
    return found != nullptr;
  }

  // A socket whose peer end the test keeps, to see whether the proxy closed it.
  Socket* socket_with_peer() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peers.push_back(fds[1]);
    return new Socket(fds[0]);
  }
  static bool peer_closed(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }

  // A connection in the middle of a request: every per-request field set, and the
  // per-connection ones given values the reset must keep.
  CONNECTION_T* busy_connection() {
    CONNECTION_T* c = connection_new();
    c->id = 7;
    c->client.reset(socket_with_peer());
    c->ip = "192.0.2.1";
    c->interface = "192.0.2.254";
    c->port = 3128;
    c->user = "alice";
    c->proven_user = "alice";
    c->address.state = RequestAddress::State::resolved;
    c->auth_user = "alice@REALM";
    c->dn = "cn=alice";
    c->ntlm_state = NtlmState::complete;
    c->download_remaining = 1000;
    c->upload_limit = 2000;
    c->timeout = 11;
    c->ctimeout = 12;
    c->keeptimeout = 13;
    c->bypass = 0x10;
    c->keepalive = 1;
    c->tunnel_id = 7;
    c->interface_user = "admin";

    c->flags = CONN_PROCESS | CONN_HEAD;
    c->header.reset(http_header_parse_request("GET http://u:p@o.example:8080/ HTTP/1.1\r\n\r\n"));
    c->rheader.reset(http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n"));
    c->server.reset(socket_with_peer());
    c->server_keepalive = 1;
    c->postdata = std::make_unique<Filebuf>();
    c->postdata->Add("body", 4);
    c->cache = &cache_handle;
    c->forward_host = "parent.example";
    c->forward_port = 3129;
    c->forward_type = FORWARD_SOCKS5;
    c->variables["IP"] = "192.0.2.1";
    c->groups.push_back("staff");
    c->profiles.push_back("office");
    c->access = 0x16;
    c->received = 500;
    c->upload_size = 4;
    c->buffer_deadline = 99;
    c->vostrines[3] = 40;
    c->log.status = 200;
    c->log.method = "GET";
    return c;
  }

  Calls record;
  std::vector<int> peers;
  ServerPool pool;  // the server pool while the test runs
  ServerPool* saved_pool = nullptr;
};

TEST_F(ConnectionRecord, StartsWithTheInitialValues) {
  CONNECTION_T* c = connection_new();
  EXPECT_EQ(c->flags, 0u);
  EXPECT_EQ(c->client, nullptr);
  EXPECT_EQ(c->server, nullptr);
  EXPECT_EQ(c->header, nullptr);
  EXPECT_EQ(c->rheader, nullptr);
  EXPECT_EQ(c->postdata, nullptr);
  EXPECT_EQ(c->stats, nullptr);
  EXPECT_EQ(c->keepalive, -1);
  EXPECT_EQ(c->server_keepalive, -1);
  EXPECT_EQ(c->download_remaining, 0xFFFFFFFFu);
  EXPECT_EQ(c->upload_limit, 0xFFFFFFFFu);
  EXPECT_EQ(c->tunnel_id, 0xFFFFFFFFu);
  EXPECT_EQ(c->forward_type, 4);
  EXPECT_EQ(c->requests, 0);
  EXPECT_EQ(c->ctimeout, 60);
  EXPECT_EQ(c->timeout, 60);
  EXPECT_EQ(c->keeptimeout, 60);
  for (int score : c->vostrines) EXPECT_EQ(score, -1);
  EXPECT_TRUE(c->variables.empty());
  EXPECT_EQ(c->log.method, "-");
  EXPECT_EQ(c->log.client, "-");
  EXPECT_STREQ(client_ip(c), "");  // logs and rules never see a null address
  c->ip = "192.0.2.7";
  EXPECT_STREQ(client_ip(c), "192.0.2.7");
  // Without a tunnel of its own the record closes nobody's pooled sockets.
  Socket* common = socket_with_peer();
  pool.Add(common, "http", "o.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
  connection_free(c);
  EXPECT_EQ(pool.Count(), 1u);
  EXPECT_FALSE(peer_closed(peers.back()));
}

TEST_F(ConnectionRecord, ResetClearsTheRequestAndKeepsTheConnection) {
  CONNECTION_T* c = busy_connection();
  Socket* client = c->client.get();
  EXPECT_EQ(connection_reset(c), 1);

  // Per request: back to the initial values.
  EXPECT_EQ(c->flags, 0u);
  EXPECT_EQ(c->header, nullptr);
  EXPECT_EQ(c->rheader, nullptr);
  EXPECT_EQ(c->server, nullptr);
  EXPECT_EQ(c->postdata, nullptr);
  EXPECT_EQ(c->cache, nullptr);
  EXPECT_TRUE(c->forward_host.empty());
  EXPECT_EQ(c->forward_type, FORWARD_DIRECT);
  EXPECT_EQ(c->server_keepalive, -1);
  EXPECT_EQ(c->buffer_deadline, 0);
  EXPECT_TRUE(c->variables.empty());
  EXPECT_TRUE(c->groups.empty());
  EXPECT_TRUE(c->profiles.empty());
  EXPECT_EQ(c->access, 0u);
  // Who the user was and what the rule granted belong to the request.
  EXPECT_EQ(c->bypass, 0u);
  EXPECT_EQ(c->user, "");
  EXPECT_EQ(c->proven_user, "");
  EXPECT_EQ(c->dn, "");
  EXPECT_EQ(c->interface_user, "");
  EXPECT_EQ(c->address.state, RequestAddress::State::unknown);
  EXPECT_EQ(c->received, 0u);
  EXPECT_EQ(c->upload_size, 0u);
  for (int score : c->vostrines) EXPECT_EQ(score, -1);
  EXPECT_EQ(c->log.status, 0);
  EXPECT_EQ(c->log.method, "-");

  // Per connection: kept.
  EXPECT_EQ(c->client.get(), client);
  EXPECT_EQ(c->requests, 1);
  EXPECT_EQ(c->keepalive, 1);
  EXPECT_EQ(c->auth_user, "alice@REALM");
  EXPECT_EQ(c->ip, "192.0.2.1");
  EXPECT_EQ(c->ntlm_state, NtlmState::complete);
  EXPECT_EQ(c->download_remaining, 1000u);
  EXPECT_EQ(c->upload_limit, 2000u);
  EXPECT_EQ(c->timeout, 11);
  EXPECT_EQ(c->ctimeout, 12);
  EXPECT_EQ(c->keeptimeout, 13);

  // The cache object was closed (not kept: nothing was being cached), the upstream socket was
  // pooled under the request's own key (SOCKS goes to the origin's address).
  int server_peer = peers.back();
  EXPECT_EQ(record.cache, std::vector<std::string>{"close"});
  EXPECT_EQ(pool.Count(), 1u);
  EXPECT_FALSE(peer_closed(server_peer));

  // A second reset of an idle record changes nothing and calls nobody.
  EXPECT_EQ(connection_reset(c), 1);
  EXPECT_EQ(c->requests, 2);
  EXPECT_EQ(record.cache.size(), 1u);
  EXPECT_EQ(pool.Count(), 1u);

  // The socket was kept for this client (its tunnel id) alone, and goes with its connection.
  c->client.reset();
  connection_free(c);
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_TRUE(peer_closed(server_peer));
}

TEST_F(ConnectionRecord, FailedTransferClosesBothSidesAndInvalidatesTheCopy) {
  CONNECTION_T* c = busy_connection();
  int server_peer = peers.back();
  c->flags |= CONN_FAILED | CONN_CACHING;
  EXPECT_EQ(connection_reset(c), 1);
  EXPECT_EQ(c->keepalive, 0);
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_TRUE(peer_closed(server_peer));
  EXPECT_EQ(record.cache, std::vector<std::string>{"invalidate+keep"});
  c->client.reset();
  connection_free(c);
}

TEST_F(ConnectionRecord, UpstreamSocketPoolKey) {
  struct {
    const char* name;
    int forward_type;
    const char* forward_host;
    int server_keepalive;
    bool pool_there;
    const char* host;  // the key's host and port; null: not offered to the pool
    int port;
  } cases[] = {
      {"direct", FORWARD_DIRECT, nullptr, 1, true, "o.example", 8080},
      {"parent proxy", FORWARD_HTTP_PROXY, "parent.example", 1, true, "parent.example", 3129},
      {"parent proxy unnamed", FORWARD_HTTP_PROXY, nullptr, 1, true, "o.example", 8080},
      {"not reusable", FORWARD_DIRECT, nullptr, 0, true, nullptr, 0},
      {"no pool", FORWARD_DIRECT, nullptr, 1, false, nullptr, 0},
  };
  for (const auto& t : cases) {
    pool.CloseMyTunnel(7);
    server_pool = t.pool_there ? &pool : nullptr;
    CONNECTION_T* c = busy_connection();
    int server_peer = peers.back();
    c->forward_type = t.forward_type;
    c->forward_host = t.forward_host ? t.forward_host : "";
    c->server_keepalive = t.server_keepalive;
    connection_reset(c);
    EXPECT_EQ(c->server, nullptr) << t.name;
    // A socket the pool did not take is closed, never leaked.
    EXPECT_EQ(peer_closed(server_peer), t.host == nullptr) << t.name;
    if (t.host) {
      EXPECT_EQ(pool.Count(), 1u) << t.name;
      // Kept under the request's credentials for this client only.
      EXPECT_FALSE(pooled_under(t.host, t.port, SERVERPOOL_COMMON)) << t.name;
      EXPECT_FALSE(pooled_under(t.host, t.port, 7, "u", "other")) << t.name;
      EXPECT_TRUE(pooled_under(t.host, t.port, 7)) << t.name;
    }
    EXPECT_EQ(pool.Count(), 0u) << t.name;
    c->client.reset();
    server_pool = &pool;
    connection_free(c);
  }
}

TEST_F(ConnectionRecord, ClientGoneEndsTheConnection) {
  CONNECTION_T* c = busy_connection();
  c->flags |= CONN_CLIENT_GONE;
  EXPECT_EQ(connection_reset(c), 0);
  EXPECT_EQ(c->requests, 0);
  EXPECT_EQ(c->header, nullptr);
  EXPECT_EQ(c->server, nullptr);
  c->client.reset();
  connection_free(c);
}

TEST_F(ConnectionRecord, ResetFlushesWhatTheClientWasOwed) {
  CONNECTION_T* c = busy_connection();
  int client_peer = peers.front();
  c->client->Freeze(true);
  c->client->Write("queued", 6);
  connection_reset(c);
  char buf[16] = {};
  EXPECT_EQ(recv(client_peer, buf, sizeof buf, MSG_DONTWAIT), 6);
  EXPECT_STREQ(buf, "queued");
  c->client.reset();
  connection_free(c);
}

class CountedStats : public Atom {};

TEST_F(ConnectionRecord, FreeInTheMiddleOfARequestReleasesEverything) {
  // No reset ran: the record still owns its request objects, which must not leak (the
  // sanitizer build checks) and must not keep the upstream socket open.
  CONNECTION_T* c = busy_connection();
  int server_peer = peers.back();
  auto* stats = new CountedStats();
  atom_hold(stats);
  c->stats.reset(stats);
  c->client.reset();
  connection_free(c);
  EXPECT_TRUE(peer_closed(server_peer));
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_EQ(stats->References(), 1);
  atom_release(stats);
}

TEST_F(ConnectionRecord, UrlCommandsGoAndTheHtmlStreamEndsOnce) {
  auto give_objects = [&](CONNECTION_T* c) {
    c->url_commands = {url_command_t{"raw", std::nullopt}, url_command_t{"bypass", "+f"}};
    c->htmlstream = std::make_unique<RecordedParse>();
  };
  const std::vector<std::string> once = {"html stream"};
  for (bool reset_first : {true, false}) {
    SCOPED_TRACE(reset_first ? "reset, then freed" : "freed in the middle of a request");
    record.released.clear();
    CONNECTION_T* c = busy_connection();
    give_objects(c);
    if (reset_first) {
      connection_reset(c);
      EXPECT_TRUE(c->url_commands.empty());
      EXPECT_EQ(c->htmlstream, nullptr);
      connection_reset(c);
    }
    c->client.reset();
    connection_free(c);
    EXPECT_EQ(record.released, once);
  }
}

TEST_F(ConnectionRecord, FreeBeforeAnyRequest) {
  CONNECTION_T* c = connection_new();
  c->ip = "198.51.100.1";
  c->interface = "198.51.100.2";
  connection_free(c);
  connection_free(nullptr);
  EXPECT_TRUE(record.cache.empty());
  EXPECT_EQ(pool.Count(), 0u);
}

}  // namespace

// ------------------------------------------------------------ spare heads

TEST(HeadPool, AHeadGivenBackIsTakenAgainEmptiedWithItsLinesReused) {
  HeadPool pool;
  std::unique_ptr<HEADER> used(
      http_header_parse_request("GET http://h.example/p?q HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\n\r\n"));
  ASSERT_NE(used, nullptr);
  ASSERT_EQ(used->headers.size(), 2u);
  used->code = 299;
  const HEADER* storage = used.get();
  const HTTP_HEADER* first_line = &used->headers.front();

  pool.give_back(std::move(used));
  EXPECT_EQ(pool.spare_heads(), 1u);
  EXPECT_EQ(pool.spare_lines(), 2u);

  std::unique_ptr<HEADER> again = pool.take();
  EXPECT_EQ(again.get(), storage);
  EXPECT_EQ(pool.spare_heads(), 0u);
  EXPECT_TRUE(again->headers.empty());
  EXPECT_TRUE(again->host.empty());
  EXPECT_EQ(again->code, HEADER().code);

  // The next line parsed goes into a spare line, which carries only its new text.
  pool.line_add(again->headers, 1, "X-New", "v");
  ASSERT_EQ(again->headers.size(), 1u);
  EXPECT_EQ(&again->headers.front(), first_line);
  EXPECT_EQ(again->headers.front().name, "X-New");
  EXPECT_EQ(again->headers.front().value, "v");
  EXPECT_EQ(pool.spare_lines(), 1u);

  pool.give_back(nullptr);
  EXPECT_EQ(pool.spare_heads(), 0u);
  // An empty pool still hands out heads.
  std::unique_ptr<HEADER> fresh = pool.take();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh.get(), storage);
}

TEST_F(ConnectionRecord, ResetGivesTheRequestsHeadsBackToTheThreadsPool) {
  HeadPool* pool = HeadPool::local();
  ASSERT_NE(pool, nullptr);
  std::vector<std::unique_ptr<HEADER>> drained;
  while (pool->spare_heads() > 0) drained.push_back(pool->take());

  CONNECTION_T* c = busy_connection();
  const HEADER* request = c->header.get();
  const HEADER* response = c->rheader.get();
  connection_reset(c);
  ASSERT_EQ(pool->spare_heads(), 2u);
  std::unique_ptr<HEADER> a = pool->take();
  std::unique_ptr<HEADER> b = pool->take();
  EXPECT_TRUE((a.get() == request && b.get() == response) ||
              (a.get() == response && b.get() == request));

  c->client.reset();
  connection_free(c);
}

// The time-outs a connection takes from the general section's rules.
class GeneralPropertiesTest : public qvtest::GeneralSectionTest {
 protected:
  // A record carrying the given group and profile lists, its time-outs unset.
  static std::unique_ptr<CONNECTION_T> conn(const char* groups, const char* profiles) {
    auto c = std::make_unique<CONNECTION_T>();
    c->groups = StringList(groups, ',');
    c->profiles = StringList(profiles, ',');
    c->ctimeout = c->timeout = c->keeptimeout = 0;
    return c;
  }
};

TEST_F(GeneralPropertiesTest, WithoutAnApplicableRuleConnectionsGetTheDefaults) {
  load("<general>" + qvtest::general_rule({{"profiles", "backup"}}) + "</general>");
  auto c = conn("", "staff");
  EXPECT_EQ(set_general_properties(c.get()), 60);
  EXPECT_EQ(c->ctimeout, 60);
  EXPECT_EQ(c->timeout, 60);
  EXPECT_EQ(c->keeptimeout, 60);
}

TEST_F(GeneralPropertiesTest, TheFirstEnabledApplicableRuleSuppliesTheTimeOuts) {
  load("<general>" + qvtest::general_rule({{"enabled", "false"}, {"timeout", "1"}}) +
       qvtest::general_rule({{"ctimeout", "11"}, {"timeout", "22"}, {"keeptimeout", "33"}}) +
       qvtest::general_rule({{"timeout", "99"}}) + "</general>");
  auto c = conn("", "");
  general_section = general.get();
  EXPECT_EQ(set_general_properties(c.get()), 11);
  EXPECT_EQ(c->ctimeout, 11);
  EXPECT_EQ(c->timeout, 22);
  EXPECT_EQ(c->keeptimeout, 33);
}
