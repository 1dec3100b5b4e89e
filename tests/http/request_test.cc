#include "http/request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "base/filebuf.h"
#include "config/general.h"
#include "config/xml.h"
#include "core/mem.h"
#include "core/options.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/templates.h"
#include "net/socket.h"

namespace {

TEST(RequestIdleWait, ShrinksAsTheThreadTableFills) {
  const struct {
    int maxthreads, pool_timeout, overload, index;
    unsigned expected;
  } cases[] = {
      {16384, 1, 1, 0, 1},  {16384, 1, 1, 1, 0}, {100, 10, 1, 0, 10}, {100, 10, 1, 10, 8},
      {100, 10, 1, 50, 3},  {100, 10, 2, 50, 2}, {100, 10, 0, 50, 3}, {100, 10, 1, 100, 0},
      {100, 10, 1, 150, 0}, {0, 10, 1, 0, 0},
  };
  const int saved[] = {options().max_threads, options().client_pool_timeout,
                       options().overload_factor};
  for (const auto& t : cases) {
    options().max_threads = t.maxthreads;
    options().client_pool_timeout = t.pool_timeout;
    options().overload_factor = t.overload;
    EXPECT_EQ(request_idle_wait(t.index), t.expected)
        << t.maxthreads << " " << t.pool_timeout << " " << t.overload << " " << t.index;
  }
  options().max_threads = saved[0];
  options().client_pool_timeout = saved[1];
  options().overload_factor = saved[2];
}

TEST(IsThisInterfaceRequest, ByHostPathPrefixOrHostLine) {
  const std::string name = INTERFACE_HOSTNAME;
  const struct {
    std::string request;
    bool expected;
    int type_after;
  } cases[] = {
      {"GET http://" + name + "/ HTTP/1.1\r\n\r\n", true, HEADER_ABSOLUTE},
      {"GET http://other.example/" + name + " HTTP/1.1\r\n\r\n", false, HEADER_ABSOLUTE},
      {"GET /" + name + "/status HTTP/1.1\r\nHost: proxy\r\n\r\n", true, HEADER_ORIGIN},
      {"GET /index.html HTTP/1.1\r\nHost: " + name + "\r\n\r\n", true, HEADER_ABSOLUTE},
      {"GET /index.html HTTP/1.1\r\nHost: other.example\r\n\r\n", false, HEADER_ORIGIN},
  };
  for (const auto& t : cases) {
    CONNECTION_T* c = connection_new();
    c->header.reset(http_header_parse_request(t.request.c_str()));
    ASSERT_NE(c->header, nullptr) << t.request;
    EXPECT_EQ(isthis_interface_request(c), t.expected) << t.request;
    EXPECT_EQ(c->header->type, t.type_after) << t.request;
    connection_free(c);
  }
  EXPECT_FALSE(isthis_interface_request(nullptr));
}

// A connection whose client is a socket pair the test writes to.
class ClientPeer {
 public:
  ClientPeer() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    c = connection_new();
    c->client = std::make_unique<Socket>(fds[0]);
    peer = fds[1];
    c->ip = "192.0.2.7";
    c->interface = "127.0.0.1";
    c->port = 3128;
    c->id = 7;
    c->timeout = 1;
  }
  ~ClientPeer() {
    c->client.reset();
    connection_free(c);
    close(peer);
  }
  ClientPeer(const ClientPeer&) = delete;
  ClientPeer& operator=(const ClientPeer&) = delete;

  void put(const std::string& bytes) const {
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string received() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }

  CONNECTION_T* c;
  int peer;
};

// Without a template section no page can be sent; the pages themselves are the daemon's
// business (see the integration tests). What is recorded, and that the connection ends,
// is the request handling's.
TEST(HandleRequest, UnusableHeadsAreRecordedAndEndTheConnection) {
  const struct {
    const char* name;
    std::string bytes;
    int status;
    const char* reason;
  } cases[] = {
      {"method only", "GET\r\n\r\n", 400, "request line without HTTP version"},
      {"smuggling framing",
       "POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       400, "both Content-Length and Transfer-Encoding"},
      {"version", "GET http://h/ HTTP/3.0\r\n\r\n", 505, "HTTP version HTTP/3.0 not supported"},
      {"request line", "GET http://h/" + std::string(70000, 'a'), 414,
       "request line longer than 65536 bytes"},
      // Nothing, or half a head, before the time-out: nothing to record.
      {"silent", "", 0, "-"},
      {"half a head", "GET http://h/ HT", 0, "-"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClientPeer p;
    p.put(t.bytes);
    // A refused client that has said all it will is not lingered on.
    if (t.status != 0) shutdown(p.peer, SHUT_WR);
    auto start = std::chrono::steady_clock::now();
    handle_request(p.c);
    // However the client behaves, the worker is free again within the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(p.c->log.status, t.status);
    EXPECT_EQ(p.c->log.reason, t.reason);
    EXPECT_EQ(p.c->keepalive, 0);
    EXPECT_EQ(p.received(), "");
    if (t.status != 0) {
      EXPECT_EQ(p.c->log.filter, "security-restrictions");
      EXPECT_EQ(p.c->log.cachecode_id(), 9);
    }
  }
}

TEST(HandleRequest, UploadAboveTheLimitIsRefusedWithItsLengthRecorded) {
  ClientPeer p;
  p.c->upload_limit = 10;
  p.put("POST http://h/ HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
  handle_request(p.c);
  EXPECT_EQ(p.c->log.status, 403);
  EXPECT_EQ(p.c->log.filter, "limit_section");
  EXPECT_EQ(p.c->log.reason, "10");
  EXPECT_EQ(p.c->log.size, 100u);
  EXPECT_EQ(p.c->keepalive, 0);
  EXPECT_EQ(p.c->variables["UPLOADLIMIT"], "10");
}

// The sample configuration's general rules, which give everyone an upload buffer of 1M.
class SampleGeneralRules {
 public:
  SampleGeneralRules() {
    std::string error;
    EXPECT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    pugi::xml_document doc;
    EXPECT_TRUE(qvtest::sample_config_load(doc));
    // The section reads its schema when it is made, so only after the schema is loaded.
    general_ = std::make_unique<GeneralSection>();
    general_->load(&doc, 1);
    general_section = general_.get();
  }
  ~SampleGeneralRules() { general_section = nullptr; }

 private:
  std::unique_ptr<GeneralSection> general_;
};

TEST(HandleRequest, IncompleteBufferedBodyIsNeverForwarded) {
  SampleGeneralRules rules;
  ClientPeer p;
  // Small enough for the upload buffer: the body is read whole before anything goes upstream.
  p.put("POST http://h/ HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten b");
  shutdown(p.peer, SHUT_WR);
  handle_request(p.c);
  EXPECT_EQ(p.c->log.status, 400);
  EXPECT_EQ(p.c->log.reason, "incomplete request body");
  EXPECT_EQ(p.c->server, nullptr);  // no upstream was ever contacted
  EXPECT_EQ(p.c->keepalive, 0);
}

TEST(HandleRequest, CredentialsNeverMakeABodyLargerThanTheUploadBufferBeHeld) {
  // Without general rules the upload buffer holds nothing; a body that might have to go out
  // twice (parent-proxy credentials, or the client's own) is still streamed, never held whole.
  for (bool client_credentials : {false, true}) {
    SCOPED_TRACE(client_credentials ? "client credentials" : "parent-proxy user");
    ClientPeer p;
    if (!client_credentials) p.c->forward_user = "parent-user";
    p.put(std::string("POST http://h/ HTTP/1.1\r\nContent-Length: 5000\r\n") +
          (client_credentials ? "Authorization: Basic dXNlcjpwdw==\r\n" : "") + "\r\n" +
          std::string(5000, 'b'));
    handle_request(p.c);
    EXPECT_TRUE(p.c->flags & CONN_STREAM_BODY);
    ASSERT_NE(p.c->postdata, nullptr);
    EXPECT_EQ(p.c->postdata->size, 0);
  }
}

Verdict attach_refusal(CONNECTION_T* c, Filebuf* body) {
  c->rheader = std::make_unique<HEADER>();
  c->rheader->code = 403;
  body->Add("denied here");
  return Verdict::answered;
}

TEST(ProcessRequest, AnAttachedAnswerIsSentInsteadOfForwarding) {
  ClientPeer p;
  p.c->header.reset(http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(pipeline_add(Phase::access, "test", "attach refusal", attach_refusal));
  Filebuf body;
  bool goes_on = process_request(p.c, &body);
  pipeline_remove(attach_refusal);
  EXPECT_FALSE(goes_on);
  std::string sent = p.received();
  EXPECT_EQ(sent.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(sent.find("Content-Length: 11\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.substr(sent.size() - 11), "denied here");
  EXPECT_EQ(p.c->rheader, nullptr);
}

TEST(ProcessRequest, BufferedBodyGoesUpstreamWithItsLength) {
  ClientPeer p;
  p.c->header.reset(
      http_header_parse_request("POST http://h/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n"));
  Filebuf body;
  body.Add("data");
  EXPECT_TRUE(process_request(p.c, &body));
  EXPECT_EQ(p.c->header->content_length, 4u);
  EXPECT_EQ(p.c->header->chunked, 0);
  EXPECT_EQ(p.received(), "");
}

}  // namespace
