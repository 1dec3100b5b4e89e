#include "http/proto_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "base/filebuf.h"
#include "config/general.h"
#include "config/xml.h"
#include "core/mem.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/transfer.h"
#include "net/socket.h"

namespace {

// A connection record whose client and server sockets are socket pairs: the test plays the
// client on one and the server on the other.
class Peers {
 public:
  Peers() {
    int a[2], b[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    c = connection_new();
    c->client = std::make_unique<Socket>(a[0]);
    client_end = a[1];
    c->server = std::make_unique<Socket>(b[0]);
    server_end = b[1];
    c->ip = "192.0.2.1";
    c->ctimeout = 2;
    c->timeout = 2;
  }
  ~Peers() {
    c->client.reset();
    connection_free(c);
    close(client_end);
    close(server_end);
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  static void put(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything readable on fd right now (after a short wait for it to arrive).
  static std::string take(int fd) {
    std::string out;
    char buf[65536];
    qvtest::eventually(
        [&] {
          ssize_t n;
          while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
          return !out.empty();
        },
        2);
    return out;
  }

  CONNECTION_T* c;
  int client_end;
  int server_end;
};

std::unique_ptr<HEADER> request_head(const char* text) {
  std::unique_ptr<HEADER> h(http_header_parse_request(text));
  EXPECT_NE(h, nullptr) << text;
  return h;
}

std::unique_ptr<HEADER> response_head(const char* text) {
  std::unique_ptr<HEADER> h(http_header_parse_response(text));
  EXPECT_NE(h, nullptr) << text;
  return h;
}

TEST(RespCodeCheck, CodesAfterWhichTheUpstreamIsNotReused) {
  const struct {
    int code;
    bool reusable;
  } cases[] = {{200, true},  {304, true},  {400, false}, {401, true},  {403, false},
               {406, false}, {407, true},  {408, false}, {416, false}, {417, true},
               {499, true},  {500, false}, {505, false}, {506, true}};
  for (const auto& c : cases) EXPECT_EQ(resp_code_check(c.code), c.reusable) << c.code;
}

TEST(KeepAlive, ClientKeepsItsConnectionOnlyWhenItAskedForIt) {
  const struct {
    const char* request;
    const char* response;  // null: no response yet
    unsigned flags;
    int expected;
  } cases[] = {
      {"GET http://h/ HTTP/1.1\r\n\r\n", nullptr, 0, 1},
      {"GET http://h/ HTTP/1.0\r\n\r\n", nullptr, 0, 0},
      {"GET http://h/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", nullptr, 0, 1},
      {"GET http://h/ HTTP/1.1\r\nConnection: close\r\n\r\n", nullptr, 0, 0},
      {"GET http://h/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", nullptr, 0, 0},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, 0, 1},
      {"CONNECT h:443 HTTP/1.1\r\n\r\n", nullptr, 0, 0},
      {"GET http://h/ HTTP/1.1\r\n\r\n", nullptr, CONN_FAILED, 0},
  };
  for (const auto& t : cases) {
    Peers p;
    p.c->header = request_head(t.request);
    if (t.response) p.c->rheader = response_head(t.response);
    p.c->flags = t.flags;
    p.c->server_keepalive = 1;
    keepalive_check_client(p.c);
    EXPECT_EQ(p.c->keepalive, t.expected) << t.request;
    if (t.flags & CONN_FAILED) {
      EXPECT_EQ(p.c->server_keepalive, 0);
    }
  }
}

TEST(KeepAlive, UpstreamIsKeptOnlyForAFramedReusableResponse) {
  const struct {
    const char* name;
    const char* response;
    bool head_request;
    bool server_failed;
    int expected;
  } cases[] = {
      {"1.1 with length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, false, 1},
      {"1.1 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, 1},
      {"1.1 close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\n", false,
       false, 0},
      {"1.0 plain", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", false, false, 0},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\n",
       false, false, 1},
      {"body until close", "HTTP/1.1 200 OK\r\n\r\n", false, false, 0},
      {"no body expected", "HTTP/1.1 304 Not Modified\r\n\r\n", false, false, 1},
      {"head request", "HTTP/1.1 200 OK\r\n\r\n", true, false, 1},
      {"error code", "HTTP/1.1 500 Internal Error\r\nContent-Length: 3\r\n\r\n", false, false, 0},
      {"server failed", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, true, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Peers p;
    p.c->header = request_head("GET http://h/ HTTP/1.1\r\n\r\n");
    p.c->rheader = response_head(t.response);
    if (t.head_request) p.c->flags |= CONN_HEAD;
    p.c->server->failed = t.server_failed;
    p.c->keepalive = 1;
    p.c->server_keepalive = 1;
    keepalive_check_server(p.c);
    EXPECT_EQ(p.c->server_keepalive, t.expected);
  }
  // A body that ends with the close ends the client's connection too.
  Peers p;
  p.c->header = request_head("GET http://h/ HTTP/1.1\r\n\r\n");
  p.c->rheader = response_head("HTTP/1.1 200 OK\r\n\r\n");
  p.c->keepalive = 1;
  keepalive_check_server(p.c);
  EXPECT_EQ(p.c->keepalive, 0);
}

TEST(AcceptsEncodedContent, GzipOrDeflateUnlessTheProxyForcedIt) {
  const struct {
    const char* accept;  // null: no Accept-Encoding line
    unsigned flags;
    bool expected;
  } cases[] = {{"gzip", 0, true},
               {"br, DEFLATE", 0, true},
               {"br", 0, false},
               {nullptr, 0, false},
               {"gzip", CONN_FORCED_ENCODING, false}};
  for (const auto& t : cases) {
    Peers p;
    std::string text = "GET http://h/ HTTP/1.1\r\n";
    if (t.accept) text += std::string("Accept-Encoding: ") + t.accept + "\r\n";
    p.c->header = request_head((text + "\r\n").c_str());
    p.c->flags = t.flags;
    EXPECT_EQ(accepts_encoded_content(p.c), t.expected) << (t.accept ? t.accept : "none");
  }
}

Verdict require_buffering(CONNECTION_T*, Filebuf*) {
  return Verdict::collect;
}

TEST(BufferCheck, StreamsUnlessSomethingMustSeeTheWholeBody) {
  const struct {
    const char* name;
    const char* request;
    const char* response;
    bool expected;
  } cases[] = {
      {"plain", "GET http://h/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"chunked to an HTTP/1.0 client", "GET http://h/ HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"coding the client did not ask for", "GET http://h/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"coding the client accepts", "GET http://h/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      // Without a download buffer configured, no body with a length is held.
      {"length above the download buffer", "GET http://h/ HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Peers p;
    p.c->header = request_head(t.request);
    p.c->rheader = response_head(t.response);
    p.c->flags = CONN_PROCESS;
    EXPECT_EQ(buffer_check(p.c), t.expected);
  }
  // A buffer check registered by a section forces buffering; without one the processing flag
  // goes, nothing being left to process.
  Peers p;
  p.c->header = request_head("GET http://h/ HTTP/1.1\r\n\r\n");
  p.c->rheader = response_head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  p.c->flags = CONN_PROCESS;
  EXPECT_FALSE(buffer_check(p.c));
  EXPECT_EQ(p.c->flags & CONN_PROCESS, 0u);
  ASSERT_TRUE(pipeline_add(Phase::buffering, "test", "require buffering", require_buffering));
  p.c->flags = CONN_PROCESS;
  EXPECT_TRUE(buffer_check(p.c));
  pipeline_remove(require_buffering);
}

TEST(ReadCallback, CountsBytesAndStopsAtTheDownloadAllowance) {
  Peers p;
  EXPECT_EQ(protocol_http_read_callback(p.c, 100, "x"), 0);
  EXPECT_EQ(p.c->received, 100u);
  EXPECT_EQ(p.c->download_remaining, CONN_NO_LIMIT);  // no limit: nothing is charged

  p.c->download_remaining = 250;
  EXPECT_EQ(protocol_http_read_callback(p.c, 200, "x"), 0);
  EXPECT_EQ(p.c->download_remaining, 50u);
  EXPECT_EQ(protocol_http_read_callback(p.c, 50, "x"), -1);
  EXPECT_TRUE(p.c->flags & CONN_FAILED);
  EXPECT_EQ(p.c->received, 350u);
}

TEST(HttpTransfer, RequestBodyOfKnownLengthGoesToTheServer) {
  Peers p;
  p.c->header = request_head("POST http://h/ HTTP/1.1\r\nContent-Length: 11\r\n\r\n");
  Peers::put(p.client_end, "hello worldGET next");
  EXPECT_EQ(http_transfer(p.c, Side::request), 11);
  EXPECT_EQ(Peers::take(p.server_end), "hello world");
  EXPECT_EQ(p.c->header->flags & HEADER_BODY_PENDING, 0u);
  EXPECT_FALSE(p.c->flags & CONN_FAILED);
}

TEST(HttpTransfer, RequestWithoutLengthHasNoBody) {
  Peers p;
  p.c->header = request_head("POST http://h/ HTTP/1.1\r\n\r\n");
  Peers::put(p.client_end, "GET http://h/next HTTP/1.1\r\n\r\n");
  // Returns at once: the bytes that follow are the next request, not a body.
  EXPECT_EQ(http_transfer(p.c, Side::request), 0);
  EXPECT_TRUE(http_transfer_filebuf(p.c, Side::request)->size == 0);
}

TEST(HttpTransfer, ChunkedResponseIsReChunkedOrCollectedWithoutFraming) {
  const std::string chunked = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n";
  {
    Peers p;
    p.c->header = request_head("GET http://h/ HTTP/1.1\r\n\r\n");
    p.c->rheader = response_head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    Peers::put(p.server_end, chunked);
    EXPECT_EQ(http_transfer(p.c, Side::response), 11);
    EXPECT_EQ(Peers::take(p.client_end), "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    // Only body bytes are counted.
    EXPECT_EQ(p.c->received, 11u);
  }
  {
    Peers p;
    p.c->header = request_head("GET http://h/ HTTP/1.1\r\n\r\n");
    p.c->rheader = response_head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    Peers::put(p.server_end, chunked);
    std::unique_ptr<Filebuf> body = http_transfer_filebuf(p.c, Side::response);
    EXPECT_EQ(body->view(), "hello world");
    EXPECT_EQ(p.c->received, 11u);
    EXPECT_FALSE(p.c->flags & CONN_FAILED);
  }
}

TEST(HttpTransfer, ShortBodyFailsTheTransfer) {
  Peers p;
  p.c->header = request_head("GET http://h/ HTTP/1.1\r\n\r\n");
  p.c->rheader = response_head("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  Peers::put(p.server_end, "only this");
  shutdown(p.server_end, SHUT_WR);
  http_transfer_filebuf(p.c, Side::response);
  EXPECT_TRUE(p.c->flags & CONN_FAILED);
  EXPECT_EQ(p.c->keepalive, 0);
  EXPECT_EQ(p.c->server_keepalive, 0);
}

TEST(NextChunksize, ReadsOneSizeLine) {
  const struct {
    const char* line;
    size_t size;
    bool failed;
  } cases[] = {{"1a\r\n", 26, false},
               {"ff;name=value\r\n", 255, false},
               {"0\r\n", 0, false},
               {"zz\r\n", 0, true},
               {"-1\r\n", 0, true}};
  for (const auto& t : cases) {
    Peers p;
    Peers::put(p.server_end, t.line);
    EXPECT_EQ(next_chunksize(p.c, Side::response), t.size) << t.line;
    EXPECT_EQ((p.c->flags & CONN_FAILED) != 0, t.failed) << t.line;
  }
}

TEST(ExpectContinue, InterimAnswerGoesToTheClientAndAFinalOneIsHandedBack) {
  const char* request =
      "POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  {
    Peers p;
    p.c->header = request_head(request);
    Peers::put(p.server_end, "HTTP/1.1 100 Continue\r\n\r\n");
    std::optional<std::string> final_head;
    EXPECT_TRUE(handle_expect_and_continue(p.c, &final_head));
    EXPECT_FALSE(final_head);
    EXPECT_EQ(Peers::take(p.client_end), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  {
    Peers p;
    p.c->header = request_head(request);
    Peers::put(p.server_end, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
    std::optional<std::string> final_head;
    EXPECT_FALSE(handle_expect_and_continue(p.c, &final_head));
    ASSERT_TRUE(final_head);
    EXPECT_EQ(final_head->substr(0, 12), "HTTP/1.1 417");
    // The final answer is the response, not something to relay as an interim one.
    char buf[16];
    EXPECT_LT(recv(p.client_end, buf, sizeof buf, MSG_DONTWAIT), 0);
  }
  {
    Peers p;
    p.c->header = request_head("POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    EXPECT_FALSE(handle_expect_and_continue(p.c));
  }
}

// ------------------------------------------------------------ loop-back test

TEST(ProxyLoopbackTest, NothingHappensWithoutAnUpstreamToListenBeside) {
  {
    Peers p;  // an upstream on a local socket has no address to listen on
    p.c->header = request_head("GET http://site.example/ HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(proxy_test(p.c));
    EXPECT_EQ(p.c->rheader, nullptr);
    char buf[16];
    EXPECT_LT(recv(p.server_end, buf, sizeof buf, MSG_DONTWAIT), 0) << "nothing was sent";
  }
  {
    Peers p;
    p.c->header = request_head("GET http://site.example/ HTTP/1.1\r\n\r\n");
    p.c->server.reset();
    EXPECT_FALSE(proxy_test(p.c));
    EXPECT_EQ(p.c->server, nullptr);
  }
}

// A CONNECT through a parent: the CONNECT head stands in for the request head only while the
// parent is asked, a challenge in between is answered with the forwarding credentials, and
// afterwards the connection holds the heads it held before, whatever the parent answered.
TEST(ParentConnect, TheRequestHeadComesBackWhateverTheParentAnswers) {
  // The answer to the parent's challenge plugs in from the authentication subsystem.
  qvtest::install_subsystems();
  const std::string challenge =
      "HTTP/1.1 407 Who\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
  const struct {
    const char* name;
    std::string answers;  // empty: the parent closes
    int result;
    size_t connects;  // CONNECT heads the parent received
  } cases[] = {
      {"opened", "HTTP/1.1 200 Connection established\r\n\r\n", 1, 1},
      {"challenged, then opened", challenge + "HTTP/1.1 200 OK\r\n\r\n", 1, 2},
      {"refused", "HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n", -2, 1},
      {"closed", "", -2, 1},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Peers p;
    p.c->header = request_head("CONNECT s.example:8443 HTTP/1.1\r\nUser-Agent: t/1\r\n\r\n");
    p.c->forward_user = "pu";
    p.c->forward_password = "pp";
    const HEADER* request = p.c->header.get();
    if (t.answers.empty()) {
      shutdown(p.server_end, SHUT_WR);
    } else {
      Peers::put(p.server_end, t.answers);
    }
    EXPECT_EQ(proxy_connect(p.c), t.result);
    EXPECT_EQ(p.c->header.get(), request);
    EXPECT_EQ(p.c->header->type, HEADER_CONNECT);
    EXPECT_EQ(p.c->header->headers.size(), 1u) << "the request head is untouched";
    EXPECT_EQ(p.c->rheader, nullptr) << "the parent's answers are not the response";
    const std::string sent = Peers::take(p.server_end);
    size_t connects = 0;
    for (size_t at = sent.find("CONNECT s.example:8443 HTTP/1.1\r\n"); at != std::string::npos;
         at = sent.find("CONNECT s.example:8443 HTTP/1.1\r\n", at + 1))
      connects++;
    EXPECT_EQ(connects, t.connects) << sent;
    // pu:pp in the Basic scheme, as the parent reads it.
    const bool answered = sent.find("Proxy-Authorization: Basic cHU6cHA=\r\n") != std::string::npos;
    EXPECT_EQ(answered, t.connects == 2) << sent;
    EXPECT_EQ(sent.find("User-Agent"), std::string::npos) << "only the CONNECT head goes: " << sent;
  }
}

// The parent here takes the test request and never connects back.
TEST(ProxyLoopbackTest, AParentThatDoesNotConnectBackLeavesNoHeadAndTheRequestAsItWas) {
  qvtest::Loopback parent;
  ASSERT_GE(parent.proxy_end, 0);
  CONNECTION_T* c = connection_new();
  c->ip = "192.0.2.1";
  c->ctimeout = 1;
  c->timeout = 1;
  c->forward_type = FORWARD_HTTP_PROXY;
  c->server = std::make_unique<Socket>(parent.proxy_end);
  c->server_keepalive = 1;
  c->header = request_head(
      "GET http://user:secret@site.example:8080/page?q=1 HTTP/1.1\r\nUser-Agent: t/1\r\n\r\n");
  Socket* upstream = c->server.get();

  EXPECT_FALSE(proxy_test(c));
  EXPECT_EQ(c->rheader, nullptr);
  EXPECT_EQ(c->server.get(), upstream);
  EXPECT_EQ(c->server_keepalive, 0) << "the parent still owes the test request an answer";
  EXPECT_EQ(c->header->host, "site.example");
  EXPECT_EQ(c->header->port, 8080);
  EXPECT_EQ(c->header->file, "/page?q=1");
  EXPECT_EQ(c->header->username, "user");
  EXPECT_EQ(c->header->password, "secret");

  // What the parent was asked for: this proxy's own address, the test port and "/", without
  // the credentials meant for the real site.
  std::string sent = Peers::take(parent.browser_end);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(sent, m, std::regex("^GET http://127\\.0\\.0\\.1:(\\d+)/ HTTP/1\\.1\r\n")))
      << sent;
  EXPECT_NE(sent.find("\r\nHost: 127.0.0.1:" + m[1].str() + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nUser-Agent: t/1\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("secret"), std::string::npos) << sent;
  EXPECT_FALSE(qvtest::accepts_connections(std::stoi(m[1].str())))
      << "the test socket is closed again";
  connection_free(c);
}

// body_encode and body_decode as the response path calls them: on a connection whose
// general rule says whether to compress (the sample configuration's rules:
// profile "backup" does not, everyone else does).
class BodyCoding : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    general = std::make_unique<GeneralSection>();
    pugi::xml_document doc;
    ASSERT_TRUE(qvtest::sample_config_load(doc));
    general->load(&doc, 1);
    general_section = general.get();
    conn = connection_new();
    conn->header = std::make_unique<HEADER>();
    conn->rheader = std::make_unique<HEADER>();
  }
  void TearDown() override {
    connection_free(conn);
    general_section = nullptr;
  }
  void accept(const char* value) { conn->header->accept_encoding = value; }

  std::unique_ptr<GeneralSection> general;
  CONNECTION_T* conn = nullptr;
  std::string plain = qvtest::sample_text(4000);
};

TEST_F(BodyCoding, EncodesAndNamesTheCoding) {
  accept("gzip, deflate");
  Filebuf buf;
  qvtest::fill(buf, plain);
  ASSERT_EQ(body_encode(conn, &buf), 1);
  ASSERT_FALSE(conn->rheader->content_encoding.empty());
  EXPECT_EQ(conn->rheader->content_encoding, "gzip");
  ASSERT_EQ(body_decode(conn, &buf), ContentDecoding::decoded);
  EXPECT_EQ(qvtest::contents(buf), plain);
}

TEST_F(BodyCoding, EncodesOnlyInACodingTheWeightsAllow) {
  accept("gzip;q=0, deflate;q=0.5");
  Filebuf buf;
  qvtest::fill(buf, plain);
  ASSERT_EQ(body_encode(conn, &buf), 1);
  EXPECT_EQ(conn->rheader->content_encoding, "deflate");
  ASSERT_EQ(body_decode(conn, &buf), ContentDecoding::decoded);
  EXPECT_EQ(qvtest::contents(buf), plain);
}

TEST_F(BodyCoding, LeavesTheBodyAloneWhenEncodingIsNotWanted) {
  struct Case {
    const char* what;
    std::function<void(CONNECTION_T*)> setup;
  };
  const Case cases[] = {
      {"no Accept-Encoding", [](CONNECTION_T*) {}},
      {"coding forced by the proxy",
       [](CONNECTION_T* c) {
         c->header->accept_encoding = "gzip";
         c->flags |= CONN_FORCED_ENCODING;
       }},
      {"rule without compression",
       [](CONNECTION_T* c) {
         c->header->accept_encoding = "gzip";
         c->profiles.push_back("backup");
       }},
      {"client accepts neither coding", [](CONNECTION_T* c) { c->header->accept_encoding = "br"; }},
      {"client refuses both by weight",
       [](CONNECTION_T* c) { c->header->accept_encoding = "gzip;q=0, deflate;q=0, br"; }},
  };
  for (const auto& c : cases) {
    CONNECTION_T* fresh = connection_new();
    fresh->header = std::make_unique<HEADER>();
    fresh->rheader = std::make_unique<HEADER>();
    c.setup(fresh);
    Filebuf buf;
    qvtest::fill(buf, plain);
    EXPECT_EQ(body_encode(fresh, &buf), 0) << c.what;
    EXPECT_EQ(qvtest::contents(buf), plain) << c.what;
    EXPECT_TRUE(fresh->rheader->content_encoding.empty()) << c.what;
    connection_free(fresh);
  }
}

TEST_F(BodyCoding, IdentityIsNoCodingToRemove) {
  Filebuf buf;
  qvtest::fill(buf, plain);
  conn->rheader->content_encoding = "identity";
  EXPECT_EQ(body_decode(conn, &buf), ContentDecoding::decoded);
  EXPECT_EQ(qvtest::contents(buf), plain);
}

}  // namespace
