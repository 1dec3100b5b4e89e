#include "http/fetch_client.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/filebuf.h"
#include "base/url.h"
#include "config/general.h"
#include "config/xml.h"
#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "harness.h"
#include "http/serverpool.h"
#include "origin_server.h"

namespace {

using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;

// The fetch client against a real origin on loopback, with a server pool and general section of
// the test's own (pool size 8), as the daemon has them.
class FetchClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    options().log_level = LOG_ERROR;
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    if (global.logbuffer == nullptr) global.logbuffer = logbuffer_create(1000);
  }

  void SetUp() override {
    general_ = std::make_unique<GeneralSection>();
    general_section = general_.get();
    std::string error;
    const std::string path =
        dir_.write("c.xml",
                   "<quorvelin><general><poolsize>8</poolsize><pooltimeout>60</pooltimeout>"
                   "</general></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
    saved_pool_ = server_pool;
    server_pool = pool_.get();
  }
  void TearDown() override {
    server_pool = saved_pool_;
    pool_.reset();
    general_section = nullptr;
  }

  std::unique_ptr<HttpResponse> fetch(const std::string& url,
                                      const std::list<HTTP_HEADER>* lines = nullptr,
                                      size_t body_max = kFetchBodyMax) {
    unique_url parsed(url_parse(url.c_str()));
    EXPECT_NE(parsed, nullptr) << url;
    return parsed ? http_fetch(*parsed, lines, body_max) : nullptr;
  }

  static std::string body_of(const HttpResponse& r) {
    return std::string(r.body->data != nullptr ? r.body->data : "",
                       static_cast<size_t>(r.body->size));
  }

  qvtest::TempDir dir_;
  std::unique_ptr<GeneralSection> general_;
  std::unique_ptr<ServerPool> pool_ = std::make_unique<ServerPool>();
  ServerPool* saved_pool_ = nullptr;
  OriginServer origin_;
};

TEST_F(FetchClientTest, CredentialsInTheUrlGoInTheOneRequestSent) {
  origin_.on("/private", OriginResponse::text(200, "secret page"));
  const std::string with =
      "http://alice:pa%3Ass@127.0.0.1:" + std::to_string(origin_.port()) + "/private";
  std::unique_ptr<HttpResponse> r = fetch(with);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->head->code, 200);
  EXPECT_EQ(body_of(*r), "secret page");
  ASSERT_EQ(origin_.requests().size(), 1u);
  const OriginRequest sent = origin_.last_request();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/private");
  EXPECT_EQ(sent.header("Authorization"), basic_credentials_value("alice", "pa:ss"));

  // The same URL without credentials: one more request, and no Authorization line in it.
  r = fetch(origin_.url("/private"));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(origin_.requests().size(), 2u);
  EXPECT_FALSE(origin_.last_request().has_header("Authorization"));
}

TEST_F(FetchClientTest, HeaderLinesAreTheListOrOnlyTheDefaultUserAgent) {
  origin_.on("/", OriginResponse::text(200, "ok"));
  ASSERT_NE(fetch(origin_.url("/")), nullptr);
  OriginRequest sent = origin_.last_request();
  EXPECT_EQ(sent.header("User-Agent"),
            "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)");
  // Besides the lines the writer always adds to name the server and the connection's fate, the
  // default is all there is.
  for (const auto& [name, value] : sent.headers) {
    if (name == "Host" || name == "Connection") continue;
    EXPECT_EQ(name, "User-Agent") << name << ": " << value;
  }

  std::list<HTTP_HEADER> lines = {{1, "User-Agent", "qv-fetch/1"}, {1, "X-Probe", "yes"}};
  ASSERT_NE(fetch(origin_.url("/"), &lines), nullptr);
  sent = origin_.last_request();
  EXPECT_EQ(sent.header("User-Agent"), "qv-fetch/1");
  EXPECT_EQ(sent.header("X-Probe"), "yes");
}

TEST_F(FetchClientTest, ErrorStatusComesBackWithItsBody) {
  std::unique_ptr<HttpResponse> r = fetch(origin_.url("/missing"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->head->code, 404);
  EXPECT_EQ(body_of(*r), "not found\n");
}

TEST_F(FetchClientTest, BodiesOfEveryFramingAndTheirBound) {
  OriginResponse chunked = OriginResponse::text(200, std::string(10000, 'c'));
  chunked.framing = OriginResponse::Framing::chunked;
  chunked.chunk_size = 999;
  origin_.on("/chunked", chunked);
  OriginResponse closing = OriginResponse::text(200, "until close");
  closing.framing = OriginResponse::Framing::close;
  origin_.on("/close", closing);
  origin_.on("/empty", OriginResponse::text(204, ""));
  origin_.on("/large", OriginResponse::text(200, std::string(5000, 'l')));

  std::unique_ptr<HttpResponse> r = fetch(origin_.url("/chunked"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(body_of(*r), std::string(10000, 'c'));
  r = fetch(origin_.url("/close"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(body_of(*r), "until close");
  r = fetch(origin_.url("/empty"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->head->code, 204);
  EXPECT_EQ(r->body->size, 0);

  // Past the bound there is no response, whatever the framing, and the connection is not kept.
  EXPECT_EQ(fetch(origin_.url("/large"), nullptr, 4999), nullptr);
  EXPECT_EQ(fetch(origin_.url("/chunked"), nullptr, 4096), nullptr);
  EXPECT_EQ(fetch(origin_.url("/close"), nullptr, 5), nullptr);
  r = fetch(origin_.url("/large"), nullptr, 5000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->body->size, 5000);
}

TEST_F(FetchClientTest, NoResponseIsNull) {
  // Nothing listens on a port handed out and never bound.
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/"), nullptr);
  // Only http is fetched here.
  EXPECT_EQ(fetch(origin_.url("/").replace(0, 4, "ftp")), nullptr);
  OriginResponse silent;
  silent.action = OriginResponse::Action::close_without_answer;
  origin_.on("/silent", silent);
  EXPECT_EQ(fetch(origin_.url("/silent")), nullptr);
  OriginResponse garbage;
  garbage.raw = "this is not HTTP\r\n\r\n";
  origin_.on("/garbage", garbage);
  EXPECT_EQ(fetch(origin_.url("/garbage")), nullptr);
}

TEST_F(FetchClientTest, KeptAliveConnectionIsPooledAndReused) {
  origin_.on("/a", OriginResponse::text(200, "first"));
  origin_.on("/b", OriginResponse::text(200, "second"));
  ASSERT_NE(fetch(origin_.url("/a")), nullptr);
  EXPECT_EQ(pool_->Count(), 1u);
  std::unique_ptr<HttpResponse> r = fetch(origin_.url("/b"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(body_of(*r), "second");
  EXPECT_EQ(origin_.connections_accepted(), 1u);
  ASSERT_EQ(origin_.requests().size(), 2u);
  EXPECT_EQ(origin_.requests()[1].connection, 1);

  // A server that says it closes is not pooled.
  OriginResponse closing = OriginResponse::text(200, "bye");
  closing.keep_alive = false;
  origin_.on("/bye", closing);
  ASSERT_NE(fetch(origin_.url("/bye")), nullptr);
  EXPECT_EQ(pool_->Count(), 0u);
}

}  // namespace
