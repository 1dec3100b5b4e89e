// The test origin server against a real HTTP client (libcurl): framings,
// keep-alive, HEAD, uploads with chunked coding and Expect: 100-continue,
// TLS with the generated CA, the misbehaviours it can be told to show, and a
// clean stop with connections still open.
#include "origin_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "curl_reply.h"

namespace {

using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::Reply;
using Framing = OriginResponse::Framing;
using Action = OriginResponse::Action;

// Source that curl reads a POST body from: the whole payload and how many of its bytes have
// already been handed out.
struct Upload {
  std::string data;
  size_t pos = 0;
};

// curl read callback: it copies the next bytes from pos onward and returns their count. Returning
// 0 once pos reaches the end of data tells curl the upload is over. Example: 10 bytes, pos 8, a
// 16-byte buffer gives len 2, then the next call gives 0.
size_t feed(char* buf, size_t size, size_t n, void* up) {
  auto* u = static_cast<Upload*>(up);
  // size * n is only the room curl offers; the min keeps the copy inside what is left of data.
  size_t len = std::min(size * n, u->data.size() - u->pos);
  u->data.copy(buf, len, u->pos);
  u->pos += len;
  return len;
}

// One curl handle; requests made through the same client share its
// keep-alive connection.
class Client {
 public:
  // One handle for the Client's whole life, so later requests to the same host can reuse its open
  // connection.
  Client() : curl_(curl_easy_init()) {}
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  CURL* handle() { return curl_; }
  // Headers pile up on the client: each one added is sent with every later request made through
  // it, since get passes the whole list.
  void add_header(const std::string& h) { headers_ = curl_slist_append(headers_, h.c_str()); }

  // Options set on the handle stay set, so anything configured earlier (POST, NOBODY, a proxy, an
  // HTTP version) also applies to this request. Head and body bytes are collected separately into
  // the Reply.
  Reply get(const std::string& url, long timeout_ms = 5000) {
    Reply r;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, qvtest::collect);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.head);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, qvtest::collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    // Blocks until the transfer ends, fails or runs past timeout_ms; the CURLcode reports which.
    r.code = curl_easy_perform(curl_);
    // When no status line arrived, curl reports 0, which the misbehaviour cases expect.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

  // POST of `body`; chunked when no length is given to curl.
  Reply post(const std::string& url, const std::string& body, bool chunked) {
    // Resets the read position so a second post on the same client starts from the first byte.
    upload_ = {body, 0};
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &upload_);
    // With a read callback and no size, curl sends the HTTP/1.1 upload with Transfer-Encoding:
    // chunked.
    if (!chunked) curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    return get(url);
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  // A member rather than a local, so it outlives the perform in which curl keeps reading from it.
  Upload upload_;
};

// Three framings, each with a stored and a generated body, give 6 requests on 6 clients, all to
// one server.
TEST(OriginServer, EachFramingDeliversTheBody) {
  OriginServer server;
  std::string big(100000, 'x');
  // Every 97th byte becomes a letter, so a chunk sent twice, dropped or placed wrongly changes the
  // body. 100000 is 14 chunks of 7000 plus one of 2000, so the last chunk is short.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  const struct {
    const char* path;
    Framing framing;
    const char* marker;  // header line that shows the framing
  } cases[] = {
      {"/length", Framing::length, "Content-Length: 100000"},
      {"/chunked", Framing::chunked, "Transfer-Encoding: chunked"},
      {"/close", Framing::close, "Connection: close"},
  };
  for (bool generated : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (generated ? " generated" : " kept"));
      // For the generated case the stored body stays empty: the length comes from generated_size
      // and the bytes from fill.
      OriginResponse r = OriginResponse::text(200, generated ? "" : big);
      if (generated) {
        // Made piece by piece as it is sent, from the same bytes.
        r.generated_size = big.size();
        r.fill = [&big](uint64_t at, char* out, size_t n) { big.copy(out, n, at); };
      }
      r.framing = c.framing;
      r.chunk_size = 7000;
      // Each case gets its own path, so the kept and generated variants never share a route.
      std::string path = c.path + std::string(generated ? "-generated" : "");
      server.on(path, r);
      // A fresh client per case keeps a connection closed by the close framing from affecting the
      // next case.
      Client client;
      Reply reply = client.get(server.url(path));
      ASSERT_EQ(reply.code, CURLE_OK);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, big);
      EXPECT_NE(reply.head.find(c.marker), std::string::npos) << reply.head;
      EXPECT_NE(reply.head.find("Content-Type: text/plain"), std::string::npos);
    }
  }
  // served is counted after the last byte is written, so the count may lag behind the client
  // holding the body.
  EXPECT_TRUE(qvtest::eventually([&] { return server.requests_served() == 6; }));
}

TEST(OriginServer, RoutesByPathThenWithoutQueryThenDefault) {
  OriginServer server;
  server.on("/a", OriginResponse::text(200, "plain a"));
  server.on("/a?v=2", OriginResponse::text(200, "exact query"));
  server.on("/echo", [](const OriginRequest& req) {
    return OriginResponse::text(201, req.method + " " + req.target + " " + req.header("x-probe"));
  });
  Client client;
  client.add_header("X-Probe: 42");
  // No route is "/a?v=1", so the lookup falls back to the path without its query and finds "/a".
  EXPECT_EQ(client.get(server.url("/a?v=1")).body, "plain a");
  // An exact match that includes the query wins over the query-less "/a".
  EXPECT_EQ(client.get(server.url("/a?v=2")).body, "exact query");
  Reply echo = client.get(server.url("/echo?z"));
  EXPECT_EQ(echo.status, 201);
  // The target keeps its query. The lookup "x-probe" finds the header sent as "X-Probe", because
  // header() ignores case.
  EXPECT_EQ(echo.body, "GET /echo?z 42");
  Reply missing = client.get(server.url("/nowhere"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found\n");

  // An absolute-form target, as a client talking to a proxy sends it, is
  // routed by its path and kept as sent.
  curl_easy_setopt(client.handle(), CURLOPT_PROXY,
                   ("127.0.0.1:" + std::to_string(server.port())).c_str());
  // Through a proxy, curl sends the absolute-form target to the proxy address, which here is the
  // server itself.
  Reply proxied = client.get("http://elsewhere.example/a");
  EXPECT_EQ(proxied.body, "plain a");
  OriginRequest last = server.last_request();
  EXPECT_EQ(last.target, "http://elsewhere.example/a");
  EXPECT_EQ(last.path, "/a");
  EXPECT_EQ(last.header("Host"), "elsewhere.example");
}

TEST(OriginServer, KeepAliveUntilTheServerClosesIdleConnections) {
  OriginServer server;
  server.on("/", OriginResponse::text(200, "hi"));
  Client client;
  ASSERT_EQ(client.get(server.url()).body, "hi");
  ASSERT_EQ(client.get(server.url()).body, "hi");
  // The second request reused the first connection, so only one was accepted.
  EXPECT_EQ(server.connections_accepted(), 1u);

  // The client's connection is idle now. Once the server closes it, curl has to connect again,
  // giving a second accepted connection.
  server.close_idle_connections();
  ASSERT_EQ(client.get(server.url()).body, "hi");
  EXPECT_EQ(server.connections_accepted(), 2u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Connection numbers count accepts from 1, so the two early requests share number 1.
  EXPECT_EQ(reqs[0].connection, 1);
  EXPECT_EQ(reqs[1].connection, 1);
  EXPECT_EQ(reqs[2].connection, 2);
  EXPECT_TRUE(qvtest::eventually([&] { return server.requests_served() == 3; }));
}

TEST(OriginServer, ConnectionEndsWhenEitherSideAsks) {
  OriginServer server;
  OriginResponse closing = OriginResponse::text(200, "bye");
  closing.keep_alive = false;
  server.on("/closing", closing);
  OriginResponse dropping = OriginResponse::text(200, "drop");
  dropping.drop_after = true;
  server.on("/drop", dropping);
  server.on("/", OriginResponse::text(200, "hi"));

  Client old_client;
  // HTTP/1.0 without a keep-alive request ends each connection after its response, so two gets
  // need two connections.
  curl_easy_setopt(old_client.handle(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  old_client.get(server.url());
  old_client.get(server.url());
  EXPECT_EQ(server.connections_accepted(), 2u) << "HTTP/1.0 without keep-alive closes";

  Client client;
  Reply r = client.get(server.url("/closing"));
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  client.get(server.url());
  // The /closing response carried Connection: close, so the following get needed a new connection:
  // 2 earlier plus 2 here.
  EXPECT_EQ(server.connections_accepted(), 4u);

  Reply dropped = client.get(server.url("/drop"));
  EXPECT_EQ(dropped.body, "drop");
  EXPECT_EQ(dropped.head.find("Connection:"), std::string::npos) << "the drop is not announced";
  // The drop is silent, so curl may first try the dead connection; retrying until a get succeeds
  // shows that a new one was opened.
  ASSERT_TRUE(qvtest::eventually([&] { return client.get(server.url()).code == CURLE_OK; }));
  EXPECT_EQ(server.connections_accepted(), 5u);
}

TEST(OriginServer, HeadGetsTheHeadOnlyAndKeepsTheConnection) {
  OriginServer server;
  server.on("/f", OriginResponse::text(200, "0123456789"));
  Client client;
  // NOBODY turns the request into HEAD: the head carries the length of the 10-byte body, but no
  // body bytes follow.
  curl_easy_setopt(client.handle(), CURLOPT_NOBODY, 1L);
  Reply head = client.get(server.url("/f"));
  ASSERT_EQ(head.code, CURLE_OK);
  EXPECT_NE(head.head.find("Content-Length: 10"), std::string::npos);
  EXPECT_EQ(server.last_request().method, "HEAD");
  // HTTPGET switches the handle back to GET. The answer still comes over the same connection, so
  // the count stays 1.
  curl_easy_setopt(client.handle(), CURLOPT_HTTPGET, 1L);
  EXPECT_EQ(client.get(server.url("/f")).body, "0123456789");
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(OriginServer, CapturesUploads) {
  std::string payload(300000, 'p');
  payload[12345] = 'Q';
  const struct {
    const char* name;
    bool chunked;
    const char* expect;  // extra Expect header, "" for none
    OriginServer::Expectation expectation;
    bool sent_continue;
  } cases[] = {
      {"length", false, "Expect:", OriginServer::Expectation::send_continue, false},
      {"chunked", true, "Expect:", OriginServer::Expectation::send_continue, false},
      {"continue", false, "Expect: 100-continue", OriginServer::Expectation::send_continue, true},
      {"chunked continue", true, "Expect: 100-continue", OriginServer::Expectation::send_continue,
       true},
      {"continue ignored", false, "Expect: 100-continue", OriginServer::Expectation::ignore, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OriginServer server;
    server.expectation("/up", c.expectation);
    server.on("/up", [](const OriginRequest& req) {
      return OriginResponse::text(200, std::to_string(req.body.size()));
    });
    Client client;
    client.add_header(c.expect);
    // In the ignore case curl waits only this long for a 100 and then sends the body anyway.
    curl_easy_setopt(client.handle(), CURLOPT_EXPECT_100_TIMEOUT_MS, 200L);
    Reply r = client.post(server.url("/up"), payload, c.chunked);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, std::to_string(payload.size()));
    OriginRequest req = server.last_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, payload);
    EXPECT_EQ(req.chunked, c.chunked);
    EXPECT_EQ(req.sent_continue, c.sent_continue);
  }
}

// With refuse, the server answers from the head alone: the handler sees an empty body, so the
// reply is "refused 0".
TEST(OriginServer, RefusedExpectationIsAnsweredWithoutReadingTheBody) {
  OriginServer server;
  server.expectation("/up", OriginServer::Expectation::refuse);
  server.on("/up", [](const OriginRequest& req) {
    return OriginResponse::text(401, "refused " + std::to_string(req.body.size()));
  });
  Client client;
  client.add_header("Expect: 100-continue");
  // The long expect time-out keeps curl from sending the body before the refusal arrives.
  curl_easy_setopt(client.handle(), CURLOPT_EXPECT_100_TIMEOUT_MS, 5000L);
  Reply r = client.post(server.url("/up"), std::string(50000, 'b'), false);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "refused 0");
  EXPECT_FALSE(server.last_request().sent_continue);
  // The body was never read, yet the recorded head still shows the length the client announced.
  EXPECT_EQ(server.last_request().header("Content-Length"), "50000");
}

TEST(OriginServer, TlsIsTrustedThroughTheGeneratedCa) {
  OriginServer server(OriginServer::Mode::tls);
  ASSERT_TRUE(server.tls());
  server.on("/s", OriginResponse::text(200, "secret"));
  EXPECT_EQ(server.url("/s").rfind("https://127.0.0.1:", 0), 0u);

  Client trusting;
  curl_easy_setopt(trusting.handle(), CURLOPT_CAINFO, server.ca_file().c_str());
  curl_easy_setopt(trusting.handle(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(trusting.handle(), CURLOPT_SSL_VERIFYHOST, 2L);
  Reply ok = trusting.get(server.url("/s"));
  ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.body, "secret");
  ok = trusting.get(server.url("/s"));
  EXPECT_EQ(ok.body, "secret");
  // Both requests went over a single TLS connection.
  EXPECT_EQ(server.connections_accepted(), 1u);

  // A body that ends with the connection must end cleanly, not as a cut.
  OriginResponse until_close = OriginResponse::text(200, std::string(70000, 'z'));
  until_close.framing = Framing::close;
  server.on("/close", until_close);
  Reply closed = trusting.get(server.url("/close"));
  ASSERT_EQ(closed.code, CURLE_OK) << curl_easy_strerror(closed.code);
  EXPECT_EQ(closed.body, until_close.body);

  // Each server makes its own CA: another server's CA does not vouch for it.
  OriginServer other(OriginServer::Mode::tls);
  // Each server writes its own CA file, so the paths differ.
  ASSERT_NE(other.ca_file(), server.ca_file());
  Client strict;
  curl_easy_setopt(strict.handle(), CURLOPT_CAINFO, other.ca_file().c_str());
  Reply refused = strict.get(server.url("/s"));
  // The handshake fails before any request is sent, so the server's record keeps only the two /s
  // requests and /close.
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);
  EXPECT_EQ(server.requests().size(), 3u) << "the refused client sent nothing";
}

TEST(OriginServer, MisbehavesOnRequest) {
  OriginResponse never;
  never.action = Action::never_answer;
  OriginResponse cut = OriginResponse::text(200, std::string(1000, 'c'));
  cut.action = Action::close_after_head;
  OriginResponse nothing;
  nothing.action = Action::close_without_answer;
  OriginResponse raw;
  // A raw response with no length: its body ends when the server closes right after sending it.
  raw.raw = "HTTP/1.0 299 Odd\r\nX-Raw: 1\r\n\r\nraw body";
  const struct {
    const char* path;
    OriginResponse response;
    CURLcode code;
    long status;
    const char* body;
  } cases[] = {
      {"/never", never, CURLE_OPERATION_TIMEDOUT, 0, ""},
      {"/cut", cut, CURLE_PARTIAL_FILE, 200, ""},
      {"/nothing", nothing, CURLE_GOT_NOTHING, 0, ""},
      {"/raw", raw, CURLE_OK, 299, "raw body"},
  };
  // One server holds all four routes, and every case uses its own client.
  OriginServer server;
  for (const auto& c : cases) server.on(c.path, c.response);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client client;
    // With a 500 ms limit, the silent /never ends as a time-out, not as a hang.
    Reply r = client.get(server.url(c.path), 500);
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(server.last_request().path, c.path) << "the request is captured before any answer";
  }
  // never, cut and nothing never finish a response, so only /raw adds to the served count.
  EXPECT_TRUE(qvtest::eventually([&] { return server.requests_served() == 1; }))
      << "only the raw response was written whole";
}

TEST(OriginServer, DelaysHoldBackTheResponse) {
  OriginServer server;
  OriginResponse slow_head = OriginResponse::text(200, "late");
  slow_head.head_delay = std::chrono::milliseconds(300);
  server.on("/slow", slow_head);
  OriginResponse slow_body = OriginResponse::text(200, "body");
  slow_body.body_delay = std::chrono::milliseconds(300);
  server.on("/slowbody", slow_body);

  Client impatient;
  // The head waits 300 ms, so the 100 ms limit expires first.
  EXPECT_EQ(impatient.get(server.url("/slow"), 100).code, CURLE_OPERATION_TIMEDOUT);
  for (const char* path : {"/slow", "/slowbody"}) {
    Client client;
    auto start = std::chrono::steady_clock::now();
    Reply r = client.get(server.url(path));
    EXPECT_EQ(r.body, path == std::string("/slow") ? "late" : "body");
    // Either delay alone makes the exchange last at least 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
}

TEST(OriginServer, StopsWithConnectionsStillOpen) {
  // -1 until the thread stores curl's result.
  std::atomic<int> result{-1};
  std::thread waiting;
  {
    OriginServer server;
    OriginResponse never;
    never.action = Action::never_answer;
    server.on("/never", never);
    server.on("/", OriginResponse::text(200, "hi"));
    Client idle;  // keeps its keep-alive connection past the server's end
    ASSERT_EQ(idle.get(server.url()).code, CURLE_OK);
    std::string url = server.url("/never");
    // The thread takes its own copy of the URL. It writes its result through the atomic, which
    // outlives the server.
    waiting = std::thread([url, &result] {
      Client c;
      result = c.get(url, 30000).code;
    });
    // Two requests means the first get and /never, so the server is destroyed while /never is
    // still held unanswered.
    ASSERT_TRUE(server.wait_requests(2));
  }
  waiting.join();
  // Stopping the server closes the silent connection, so curl gets no response at all, long before
  // its 30 s limit.
  EXPECT_EQ(result, CURLE_GOT_NOTHING);
}

}  // namespace
