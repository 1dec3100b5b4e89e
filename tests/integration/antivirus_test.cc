// Antivirus scanning end to end: the real daemon with the sample configuration and the test's
// clamav section, libcurl as the browser, an origin server on loopback and Debian's clamd run
// by the test with a signature database it writes. Listeners of the test's own stand in front
// of clamd to count its connections, or in its place to accept and never answer.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "cache_setup.h"
#include "clamd_server.h"
#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"

namespace {

using qvtest::ClamdServer;
using qvtest::contains;
using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::remove_children;
using qvtest::Reply;
using qvtest::set_child;
using qvtest::UnixListener;

struct Scanner {
  bool enabled = true;
  std::string host;
  int port = 0;
  bool fail_open = false;
  int timeout = 10;
  std::string bypass;                          // what the access rule lets the client skip
  std::optional<qvtest::CacheSettings> cache;  // none: the sample's
};

// A scanner at `host` with the settings the test changes.
Scanner at(std::string host, int port = 0) {
  Scanner s;
  s.host = std::move(host);
  s.port = port;
  return s;
}

std::string config_text(const Scanner& s, int port) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  qvtest::single_client_config(root, port, "proxy", s.bypass);
  pugi::xml_node clamav = root.child("clamav");
  qvtest::set_children(clamav, {{"enabled", s.enabled ? "true" : "false"},
                                {"host", s.host},
                                {"port", std::to_string(s.port)},
                                {"template", ""},
                                {"fail_open", s.fail_open ? "true" : "false"},
                                {"timeout", std::to_string(s.timeout)}});
  if (s.cache) qvtest::set_cache_section(root, *s.cache);
  remove_children(clamav, "rule");
  qvtest::set_children(clamav.append_child("rule"), {{"enabled", "true"},
                                                     {"comment", "every response"},
                                                     {"groups", ""},
                                                     {"profiles", ""},
                                                     {"template", ""}});
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

std::string gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A body with NUL bytes in it, the marker (when asked) only after them: a scan that stopped at
// the first NUL would miss it.
std::string body_with(bool infected, size_t size = 4096) {
  std::string body(size, 'x');
  for (size_t i = 7; i < body.size(); i += 97) body[i] = '\0';
  if (infected)
    body.replace(body.size() / 2, std::strlen(ClamdServer::kMarker), ClamdServer::kMarker);
  return body;
}

class AntivirusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clamd = new ClamdServer(/*tcp=*/true); }
  static void TearDownTestSuite() {
    delete clamd;
    clamd = nullptr;
  }

  void SetUp() override {
    origin.on("/clean", OriginResponse::text(200, body_with(false), "application/octet-stream"));
    origin.on("/infected", OriginResponse::text(200, body_with(true), "application/octet-stream"));
    OriginResponse zipped =
        OriginResponse::text(200, gzip(body_with(true)), "application/octet-stream");
    zipped.headers.push_back({"Content-Encoding", "gzip"});
    origin.on("/infected.gz", zipped);
    // Above clamd's stream limit, under the proxy's download buffer.
    origin.on("/large", OriginResponse::text(200, body_with(false, ClamdServer::kStreamMax + 4096),
                                             "application/octet-stream"));
  }

  // The scanner with a cache whose disk store lies in the test's directory, so that stored
  // copies outlive a restart.
  Scanner with_store(Scanner s) {
    s.cache = qvtest::CacheSettings{};
    s.cache->stores.push_back(qvtest::disk_store(dir.file("store")));
    return s;
  }

  // Waits until clamd has logged `expected` clean scans, then tells whether it stayed there:
  // an unexpected scan would show up as one more.
  static bool clean_scans_reach(int expected) {
    qvtest::eventually([&] { return clamd->clean_scans() >= expected; });
    return clamd->clean_scans() == expected;
  }

  void start(const Scanner& s) {
    if (s.cache)
      for (const qvtest::CacheStoreSettings& store : s.cache->stores)
        std::filesystem::create_directories(store.directory);
    daemon = std::make_unique<Daemon>(dir, [&](int port) { return config_text(s, port); });
    ASSERT_TRUE(daemon->ready()) << daemon->native_log();
  }

  Reply fetch(const std::string& path) {
    return qvtest::proxy_fetch(qvtest::loopback_proxy(daemon->port()), origin.url(path));
  }

  // The access record of `path` with `code` and its extended record, whose filter and reason
  // start with `filter_reason`.
  void expect_records(const std::string& path, const std::string& code,
                      const std::string& filter_reason) {
    qvtest::expect_records(*daemon, {" " + code + " ", path}, {path, "\"" + filter_reason});
  }

  static ClamdServer* clamd;
  qvtest::TempDir dir;
  OriginServer origin;
  std::unique_ptr<Daemon> daemon;
};

ClamdServer* AntivirusTest::clamd = nullptr;

TEST_F(AntivirusTest, CleanBodyPassesByteIdenticalOverTheSocketAndOverTcp) {
  for (const Scanner& s : {at(clamd->socket_path()), at("127.0.0.1", clamd->tcp_port())}) {
    SCOPED_TRACE(s.host);
    start(s);
    const Reply reply = fetch("/clean");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body_with(false));
    daemon.reset();
  }
}

TEST_F(AntivirusTest, InfectedBodyIsReplacedByTheBlockPageWithARecordToMatch) {
  start(at(clamd->socket_path()));
  for (const char* path : {"/infected", "/infected.gz"}) {
    SCOPED_TRACE(path);
    const Reply reply = fetch(path);
    EXPECT_EQ(reply.status, 403);
    EXPECT_TRUE(contains(reply.body, ClamdServer::kSignature)) << reply.body;
    EXPECT_FALSE(contains(reply.body, ClamdServer::kMarker));
    expect_records(path, "TCP_DENIED/403", std::string("ClamAV ") + ClamdServer::kSignature);
  }
}

TEST_F(AntivirusTest, BodyAboveTheStreamLimitIsRefusedAsUnscanned) {
  start(at(clamd->socket_path()));
  const Reply reply = fetch("/large");
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(contains(reply.body, "size limit")) << reply.body;
  expect_records("/large", "TCP_DENIED/503", "ClamAV not scanned: the virus scanner refused");
}

// A body larger than the download buffer (2M in the sample) cannot be held for the scan: it is
// refused unless the section fails open, whether its length is announced or found on the way.
TEST_F(AntivirusTest, BodyLargerThanTheBufferIsRefusedUnlessFailOpen) {
  const std::string huge = body_with(false, 3 << 20);
  origin.on("/huge", OriginResponse::text(200, huge, "application/octet-stream"));
  OriginResponse chunked = OriginResponse::text(200, huge, "application/octet-stream");
  chunked.framing = OriginResponse::Framing::chunked;
  origin.on("/huge-chunked", chunked);
  start(at(clamd->socket_path()));
  for (const char* path : {"/huge", "/huge-chunked"}) {
    SCOPED_TRACE(path);
    const Reply reply = fetch(path);
    EXPECT_EQ(reply.status, 403);
    EXPECT_TRUE(contains(reply.body, "larger than the proxy can hold")) << reply.body;
    expect_records(path, "TCP_DENIED/403", "content-check the response is larger");
    // The daemon goes on answering.
    EXPECT_EQ(fetch("/clean").status, 200);
  }
  daemon.reset();

  Scanner open = at(clamd->socket_path());
  open.fail_open = true;
  start(open);
  const Reply reply = fetch("/huge");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, huge);
  EXPECT_TRUE(qvtest::eventually([&] {
    return contains(daemon->native_log(), "larger than the download buffer");
  })) << daemon->native_log();
}

TEST_F(AntivirusTest, ScannerNotRunningRefusesUnlessFailOpen) {
  const std::string missing = dir.file("no-clamd.sock");
  start(at(missing));
  Reply reply = fetch("/infected");
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(contains(reply.body, "could not be reached")) << reply.body;
  expect_records("/infected", "TCP_DENIED/503", "ClamAV not scanned: the virus scanner could");
  daemon.reset();

  Scanner open = at(missing);
  open.fail_open = true;
  start(open);
  reply = fetch("/clean");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body_with(false));
  EXPECT_TRUE(qvtest::eventually([&] {
    return contains(daemon->native_log(), "delivered without a scan (fail_open)");
  })) << daemon->native_log();
}

TEST_F(AntivirusTest, StallingScannerIsGivenUpAtTheTimeOut) {
  UnixListener stall(dir);
  Scanner stalled = at(stall.path());
  stalled.timeout = 2;
  start(stalled);
  const auto begin = std::chrono::steady_clock::now();
  const Reply reply = fetch("/clean");
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(contains(reply.body, "did not answer in time")) << reply.body;
  EXPECT_GE(stall.accepted(), 1);
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(AntivirusTest, BypassAndADisabledSectionSendNothingToTheScanner) {
  UnixListener counter(dir, clamd->socket_path());
  Scanner bypassed = at(counter.path());
  bypassed.bypass = "antivirus";
  Scanner disabled = at(counter.path());
  disabled.enabled = false;
  for (const Scanner& s : {bypassed, disabled}) {
    start(s);
    const Reply reply = fetch("/infected");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, body_with(true));
    daemon.reset();
  }
  EXPECT_EQ(counter.accepted(), 0);
}

// A copy scanned clean as it was stored is served without a second scan, and keeps its mark in
// the store across a restart. Each round ends with a fetch that is always scanned, so clamd's
// count shows whether the cached one was scanned too.
TEST_F(AntivirusTest, ACopyScannedCleanWhenStoredIsNotScannedAgain) {
  OriginResponse cacheable =
      OriginResponse::text(200, body_with(false), "application/octet-stream");
  cacheable.headers.emplace_back("Cache-Control", "max-age=600");
  origin.on("/cacheable", cacheable);
  const Scanner scanner = with_store(at(clamd->socket_path()));
  start(scanner);
  const int before = clamd->clean_scans();
  Reply reply = fetch("/cacheable");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("X-Cache").rfind("MISS", 0), 0u) << reply.header("X-Cache");
  ASSERT_TRUE(clean_scans_reach(before + 1));
  reply = fetch("/cacheable");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body_with(false));
  EXPECT_EQ(reply.header("X-Cache").rfind("HIT", 0), 0u) << reply.header("X-Cache");
  EXPECT_EQ(fetch("/clean").status, 200);
  EXPECT_TRUE(clean_scans_reach(before + 2)) << "the stored copy was scanned again";
  daemon.reset();

  start(scanner);
  reply = fetch("/cacheable");
  EXPECT_EQ(reply.body, body_with(false));
  EXPECT_EQ(reply.header("X-Cache").rfind("HIT", 0), 0u) << reply.header("X-Cache");
  EXPECT_EQ(fetch("/clean").status, 200);
  EXPECT_TRUE(clean_scans_reach(before + 3)) << "the mark did not outlive the restart";
}

// A copy stored while nothing scanned it (the section off, or a scanner out of reach passed
// over by fail_open) carries no mark: served later, it is scanned and its finding blocks it.
TEST_F(AntivirusTest, ACopyStoredUnscannedIsScannedWhenServed) {
  OriginResponse cacheable = OriginResponse::text(200, body_with(true), "application/octet-stream");
  cacheable.headers.emplace_back("Cache-Control", "max-age=600");
  origin.on("/cacheable-infected", cacheable);
  Scanner off = with_store(at(clamd->socket_path()));
  off.enabled = false;
  Scanner unreachable = with_store(at(dir.file("no-clamd.sock")));
  unreachable.fail_open = true;
  for (const Scanner& storing : {off, unreachable}) {
    SCOPED_TRACE(storing.host);
    start(storing);
    Reply reply = fetch("/cacheable-infected");
    ASSERT_EQ(reply.status, 200);
    ASSERT_EQ(reply.body, body_with(true));
    daemon.reset();
    const size_t asked = origin.requests().size();

    start(with_store(at(clamd->socket_path())));
    reply = fetch("/cacheable-infected");
    EXPECT_EQ(origin.requests().size(), asked) << "not served from the stored copy";
    EXPECT_EQ(reply.status, 403);
    EXPECT_TRUE(contains(reply.body, ClamdServer::kSignature)) << reply.body;
    EXPECT_FALSE(contains(reply.body, ClamdServer::kMarker));
    daemon.reset();
    std::filesystem::remove_all(dir.file("store"));
  }
}

TEST_F(AntivirusTest, PooledConnectionCarriesTheNextScan) {
  UnixListener counter(dir, clamd->socket_path());
  start(at(counter.path()));
  EXPECT_EQ(fetch("/clean").status, 200);
  EXPECT_EQ(fetch("/infected").status, 403);
  EXPECT_EQ(fetch("/clean").status, 200);
  EXPECT_EQ(counter.accepted(), 1);
  // The daemon's pooled connection ends before the relay that carries it.
  daemon.reset();
}

}  // namespace
