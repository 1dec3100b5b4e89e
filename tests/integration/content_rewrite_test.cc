// Keyword scoring and rewriting end to end: the real daemon with rules of the test's own, an
// origin server on loopback serving HTML, JavaScript, images, gzip-coded and chunked bodies, and
// libcurl as the browser.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/filebuf.h"
#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"

namespace {

using qvtest::collect;
using qvtest::contains;
using qvtest::Daemon;
using qvtest::log_records;
using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::remove_children;
using qvtest::Reply;
using qvtest::set_child;
using qvtest::set_children;

// ---------------------------------------------------------------- configuration

struct KeywordRule {
  std::string pattern;
  int score;
  std::string mime = "^text/html";
};

struct RewriteRule {
  std::string from;
  std::string to;
  std::string applies_to = "body";
  std::string mime = "^text/html";
  std::string comment = "test rule";
};

struct Settings {
  std::string maxdbuffer = "64K";
  bool compressout = false;
  int threshold = 100;
  std::vector<KeywordRule> keywords;
  std::vector<RewriteRule> rewrites;
};

std::string config_text(const Settings& s, int port, const qvtest::TempDir& dir) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  pugi::xml_node general = root.child("general");
  // One rule for everybody: the sample's rule for a profile is dropped.
  general.remove_child(general.child("properties"));
  pugi::xml_node rule = general.child("properties");
  set_children(rule, {{"ctimeout", "3"},
                      {"timeout", "5"},
                      {"maxdbuffer", s.maxdbuffer},
                      {"maxubuffer", "64K"},
                      {"bufferwait", "0"},
                      {"encodemime", "^text/"},
                      {"compressout", s.compressout ? "true" : "false"}});
  set_child(root.child("templates"), "directory", dir.path());
  remove_children(root.child("templates"), "template");
  remove_children(root.child("profiles"), "profile");
  pugi::xml_node listen = root.child("network").child("listen");
  set_child(listen, "port", std::to_string(port));
  set_child(listen, "address", "127.0.0.1");

  pugi::xml_node keywords = root.child("keywords-filtering");
  set_child(keywords, "threshold", std::to_string(s.threshold));
  remove_children(keywords, "keyword");
  for (const KeywordRule& k : s.keywords)
    set_children(keywords.append_child("keyword"), {{"enabled", "true"},
                                                    {"comment", "test rule"},
                                                    {"groups", ""},
                                                    {"profiles", ""},
                                                    {"mime", k.mime},
                                                    {"pattern", k.pattern},
                                                    {"score", std::to_string(k.score)}});
  pugi::xml_node rewrites = root.child("rewrite");
  remove_children(rewrites, "rewrite");
  for (const RewriteRule& r : s.rewrites)
    set_children(rewrites.append_child("rewrite"), {{"enabled", "true"},
                                                    {"comment", r.comment},
                                                    {"profiles", ""},
                                                    {"mime", r.mime},
                                                    {"from", r.from},
                                                    {"to", r.to},
                                                    {"applies_to", r.applies_to}});
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// ---------------------------------------------------------------- origin bodies

std::string gzipped(const std::string& text) {
  Filebuf b;
  qvtest::fill(b, text);
  EXPECT_EQ(b.Compress(1), 1);
  return qvtest::contents(b);
}

std::string gunzipped(const std::string& coded) {
  Filebuf b;
  qvtest::fill(b, coded);
  EXPECT_EQ(b.Uncompress(1), 1);
  return qvtest::contents(b);
}

// Bytes of an image: binary, NUL bytes included, with the words of the rules among them.
std::string image_bytes() {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (int i = 0; i < 200; ++i) png += std::string("casino foo \0\xff", 13);
  return png;
}

OriginResponse response(const std::string& type, const std::string& body,
                        OriginResponse::Framing framing = OriginResponse::Framing::length,
                        size_t chunk_size = 4096) {
  OriginResponse r = OriginResponse::text(200, body, type);
  r.framing = framing;
  r.chunk_size = chunk_size;
  return r;
}

// deflate as HTTP defines it: the zlib stream.
std::string zlib_deflated(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(text.data()), text.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// deflate as many servers send it: the raw stream.
std::string raw_deflated(const std::string& text) {
  Filebuf b;
  qvtest::fill(b, text);
  EXPECT_EQ(b.Compress(0), 1);
  return qvtest::contents(b);
}

// A body in `bytes` labelled with the codings given, one Content-Encoding line each.
OriginResponse coded_as(const std::string& type, const std::string& bytes,
                        const std::vector<std::string>& codings) {
  OriginResponse r = response(type, bytes);
  for (const std::string& coding : codings) r.headers.emplace_back("Content-Encoding", coding);
  return r;
}

// A body in a gzip transfer coding, which only a client that offered it in TE may be sent; the
// body ends with the connection.
OriginResponse transfer_coded(const std::string& type, const std::string& bytes) {
  OriginResponse r = response(type, bytes, OriginResponse::Framing::close);
  r.headers.emplace_back("Transfer-Encoding", "gzip");
  return r;
}

OriginResponse coded(const std::string& type, const std::string& text) {
  return coded_as(type, gzipped(text), {"gzip"});
}

// ---------------------------------------------------------------- the browser

struct Fetch {
  bool accept_gzip = false;     // ask for gzip and let curl decode it
  bool raw_gzip = false;        // ask for gzip and keep the bytes as they came
  std::string accept_encoding;  // sent as it is, the bytes kept as they came
  std::string post;             // a body to POST
  std::string user_agent;
};

Fetch accepting_gzip() {
  Fetch how;
  how.accept_gzip = true;
  return how;
}
Fetch keeping_gzip() {
  Fetch how;
  how.raw_gzip = true;
  return how;
}
// A browser of today: it offers every coding it knows, the proxy's and others.
Fetch offering_every_coding() {
  Fetch how;
  how.accept_encoding = "gzip, deflate, br, zstd";
  return how;
}
Fetch posting(std::string body, std::string user_agent = "") {
  Fetch how;
  how.post = std::move(body);
  how.user_agent = std::move(user_agent);
  return how;
}

Reply fetch(int proxy_port, const std::string& url, const Fetch& how = Fetch()) {
  curl_slist* headers = nullptr;
  Reply r = qvtest::proxy_fetch(qvtest::loopback_proxy(proxy_port), url, [&](CURL* h) {
    if (how.accept_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (how.raw_gzip || !how.accept_encoding.empty()) {
      const std::string line =
          "Accept-Encoding: " + (how.raw_gzip ? std::string("gzip") : how.accept_encoding);
      headers = curl_slist_append(headers, line.c_str());
      curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (!how.post.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, how.post.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(how.post.size()));
    }
    if (!how.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, how.user_agent.c_str());
    if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  });
  curl_slist_free_all(headers);
  return r;
}

// Whether the head declares exactly the length of the body that came.
bool length_matches(const Reply& r) {
  return r.header("Content-Length") == std::to_string(r.body.size()) &&
         r.header("Transfer-Encoding").empty();
}

// ---------------------------------------------------------------- fixture

class ContentRewriteTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  void start(const Settings& settings) {
    daemon_ =
        std::make_unique<Daemon>(dir_, [&](int port) { return config_text(settings, port, dir_); });
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
  }
  void TearDown() override { daemon_.reset(); }

  Reply get(const std::string& path, const Fetch& how = Fetch()) {
    return fetch(daemon_->port(), origin_.url(path), how);
  }
  // The last extended-log record that names the path, once it is written.
  std::string extended_record(const std::string& path) {
    std::string found;
    qvtest::eventually([&] {
      for (const std::string& line : log_records(daemon_->extended_log()))
        if (contains(line, path)) found = line;
      return !found.empty();
    });
    return found;
  }

  qvtest::TempDir dir_;
  OriginServer origin_;
  std::unique_ptr<Daemon> daemon_;
};

// ---------------------------------------------------------------- keyword filter

TEST_F(ContentRewriteTest, KeywordScoresBlockWhatTheyShouldAndPassEverythingElseWhole) {
  Settings s;
  s.threshold = 15;
  s.keywords = {{"casino", 10}, {"roulette", 5}, {"roulette", 10, "javascript"}};
  start(s);
  const std::string page = "<html><body>Casino games and roulette tables</body></html>";
  const std::string mild = "<html><body>A casino in the novel</body></html>";
  // Long enough to pass the buffer limit: the words sit at its end.
  const std::string big = std::string(70 * 1024, 'x') + " casino roulette";
  // Not brotli at all: the proxy must refuse it without reading it.
  const std::string labelled_br = "\x1b\x03 casino roulette, not brotli";
  std::string damaged = gzipped(page);
  damaged[damaged.size() / 2] ^= 0x55;
  const char* blocked = "\"keyword-filter 15\"";
  struct Case {
    const char* what;
    OriginResponse origin;
    Fetch how;
    const char* page;    // the page the client gets instead; null when the body passes
    const char* record;  // the refusal in the extended log
    std::string body;    // what the client gets when the body passes
  };
  const Case cases[] = {
      {"an HTML page reaching the threshold",
       response("text/html", page),
       {},
       "blocked",
       blocked,
       ""},
      {"an HTML page below it", response("text/html", mild), {}, nullptr, nullptr, mild},
      {"a script scored by its own rule only",
       response("application/javascript", "var casino = 'roulette';"),
       {},
       nullptr,
       nullptr,
       "var casino = 'roulette';"},
      {"an image is never scored by HTML rules",
       response("image/png", image_bytes()),
       {},
       nullptr,
       nullptr,
       image_bytes()},
      {"words across chunk edges",
       response("text/html", page, OriginResponse::Framing::chunked, 3),
       {},
       "blocked",
       blocked,
       ""},
      {"words after a NUL byte",
       response("text/html", std::string("\0", 1) + page),
       {},
       "blocked",
       blocked,
       ""},
      {"a gzip-coded page is decoded and scored",
       coded("text/html", page),
       {},
       "blocked",
       blocked,
       ""},
      {"a gzip-coded page for a gzip client is scored too", coded("text/html", page),
       accepting_gzip(), "blocked", blocked, ""},
      {"a deflate page in the zlib format is decoded and scored",
       coded_as("text/html", zlib_deflated(page), {"deflate"}), offering_every_coding(), "blocked",
       blocked, ""},
      {"a deflate page in the raw format is decoded and scored",
       coded_as("text/html", raw_deflated(page), {"deflate"}),
       {},
       "blocked",
       blocked,
       ""},
      {"codings stacked on two lines are undone in turn",
       coded_as("text/html", gzipped(zlib_deflated(page)), {"deflate", "gzip"}),
       {},
       "blocked",
       blocked,
       ""},
      {"a coding the proxy cannot read is refused unread",
       coded_as("text/html", labelled_br, {"br"}), offering_every_coding(), "uncheckable",
       "\"content-check content coding br not decodable\"", ""},
      {"so is a readable coding on top of one it cannot read",
       coded_as("text/html", gzipped(labelled_br), {"br", "gzip"}), offering_every_coding(),
       "uncheckable", "\"content-check content coding br, gzip not decodable\"", ""},
      {"a damaged gzip page is refused",
       coded_as("text/html", damaged, {"gzip"}),
       {},
       "uncheckable",
       "\"content-check damaged gzip content\"",
       ""},
      {"an image in a coding nobody asked for passes as it came: no rule reads images",
       coded_as("image/png", labelled_br, {"br"}), offering_every_coding(), nullptr, nullptr,
       labelled_br},
      {"a body past the buffer limit is passed on unscored",
       response("text/html", big),
       {},
       nullptr,
       nullptr,
       big},
      {"a chunked body past the buffer limit too",
       response("text/html", big, OriginResponse::Framing::chunked, 1000),
       {},
       nullptr,
       nullptr,
       big},
      {"one without any length too",
       response("text/html", big, OriginResponse::Framing::close),
       {},
       nullptr,
       nullptr,
       big},
      {"one that only decoded passes the limit too",
       coded("text/html", big),
       {},
       nullptr,
       nullptr,
       gzipped(big)},
      {"a transfer coding nobody asked for is refused unread",
       transfer_coded("text/html", gzipped(page)),
       {},
       "uncheckable",
       "\"content-check transfer coding not decodable\"",
       ""},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = "/kw" + std::to_string(++n);
    origin_.on(path, k.origin);
    Reply r = get(path, k.how);
    ASSERT_EQ(r.code, CURLE_OK);
    if (k.page != nullptr) {
      const bool uncheckable = std::string(k.page) == "uncheckable";
      EXPECT_EQ(r.status, uncheckable ? 502 : 403);
      EXPECT_EQ(r.header("X-Template"), k.page) << r.head;
      EXPECT_TRUE(contains(r.body, uncheckable ? "could not be checked" : "is blocked")) << r.body;
      EXPECT_FALSE(contains(r.body, "roulette")) << "the origin's body came through";
      EXPECT_TRUE(length_matches(r)) << r.head;
      const std::string record = extended_record(path);
      EXPECT_TRUE(contains(record, k.record)) << record;
      if (uncheckable) {
        EXPECT_TRUE(qvtest::eventually([&] {
          return contains(daemon_->access_log(), "TCP_DENIED/502");
        })) << daemon_->access_log();
      }
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("X-Template"), "");
      EXPECT_EQ(r.body.size(), k.body.size());
      EXPECT_TRUE(r.body == k.body) << "the body arrives whole and unchanged";
    }
  }
  // Blocks are in the access log as the proxy's own refusals.
  const std::string access = daemon_->access_log();
  EXPECT_TRUE(contains(access, "TCP_DENIED/403")) << access;
}

// ---------------------------------------------------------------- rewriting

TEST_F(ContentRewriteTest, RewritesReachTheClientWithTheirOwnLength) {
  Settings s;
  s.rewrites = {{"foo", "bar"},
                {"track\\(\\);", "", "body", "javascript"},
                {"x*", "-", "body", "^text/x-empty"}};
  start(s);
  const std::string html = "<p>foo, food and FOO</p>";
  struct Case {
    const char* what;
    OriginResponse origin;
    std::string body;
    bool held;  // sent with a length of its own
  };
  const Case cases[] = {
      {"an HTML body", response("text/html", html), "<p>bar, bard and bar</p>", true},
      {"matches across chunk edges",
       response("text/html", html, OriginResponse::Framing::chunked, 2), "<p>bar, bard and bar</p>",
       true},
      {"an HTML body without a length", response("text/html", html, OriginResponse::Framing::close),
       "<p>bar, bard and bar</p>", true},
      {"text after a NUL byte", response("text/html", std::string("\0", 1) + html),
       std::string("\0", 1) + "<p>bar, bard and bar</p>", true},
      {"a plain text body is not touched nor held", response("text/plain", html), html, false},
      {"a script by its own rule", response("application/javascript", "go();track();done();"),
       "go();done();", true},
      {"an image is never changed", response("image/png", image_bytes()), image_bytes(), false},
      {"a pattern matching nothing still ends", response("text/x-empty", "ab"), "-a-b-", true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = "/rw" + std::to_string(++n);
    origin_.on(path, k.origin);
    Reply r = get(path);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == k.body) << r.body.substr(0, 200);
    if (k.held) {
      EXPECT_TRUE(length_matches(r)) << r.head;
    }
  }
  EXPECT_TRUE(contains(daemon_->native_log(), "foo matched 3 times in body"));
}

TEST_F(ContentRewriteTest, AGzipPageIsDecodedRewrittenAndCodedAgainForTheClient) {
  Settings s;
  s.compressout = true;
  s.rewrites = {{"foo", "bar"}};
  start(s);
  std::string text = "<html><body>";
  for (int i = 0; i < 2000; ++i) text += "<p>foo number " + std::to_string(i) + "</p>\n";
  text += "</body></html>";
  std::string expected = std::regex_replace(text, std::regex("foo"), "bar");
  OriginResponse origin = coded("text/html", text);
  origin.framing = OriginResponse::Framing::chunked;
  origin.chunk_size = 1000;
  origin_.on("/coded", origin);

  // A client that takes gzip gets gzip with the length of the coded bytes.
  Reply raw = get("/coded", keeping_gzip());
  ASSERT_EQ(raw.code, CURLE_OK);
  EXPECT_EQ(raw.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(length_matches(raw)) << raw.head;
  EXPECT_TRUE(gunzipped(raw.body) == expected);
  // curl decoding it sees the rewritten text.
  Reply decoded = get("/coded", accepting_gzip());
  ASSERT_EQ(decoded.code, CURLE_OK);
  EXPECT_TRUE(decoded.body == expected);
  // A client that takes no coding gets the text itself.
  Reply plain = get("/coded");
  ASSERT_EQ(plain.code, CURLE_OK);
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_TRUE(length_matches(plain)) << plain.head;
  EXPECT_TRUE(plain.body == expected);
}

TEST_F(ContentRewriteTest, TheOriginIsAskedOnlyForCodingsTheChecksCanRead) {
  Settings keyword;
  keyword.keywords = {{"casino", 10}};
  Settings body_rewrite;
  body_rewrite.rewrites = {{"foo", "bar"}};
  Settings head_rewrite;
  head_rewrite.rewrites = {{"^X-Unused:[^\\r\\n]*", "", "client_header", ""}};
  struct Case {
    const char* what;
    Settings settings;
    const char* asked;  // the Accept-Encoding the origin receives
  };
  const Case cases[] = {
      {"nothing reads bodies: the browser's own choice", Settings(), "gzip, deflate, br, zstd"},
      {"a keyword rule may read the body", keyword, "gzip, deflate"},
      {"a body rewrite may change the body", body_rewrite, "gzip, deflate"},
      {"a rewrite of heads only leaves bodies alone", head_rewrite, "gzip, deflate, br, zstd"},
  };
  origin_.on("/asked", response("text/html", "<p>hello</p>"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(k.settings);
    Reply r = get("/asked", offering_every_coding());
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "<p>hello</p>");
    EXPECT_EQ(origin_.last_request().header("Accept-Encoding"), k.asked);
  }
}

TEST_F(ContentRewriteTest, ADecodedBodyReachesTheClientInACodingItAccepts) {
  const std::string text = "<p>foo in a deflate page</p>";
  const std::string expected = "<p>bar in a deflate page</p>";
  origin_.on("/deflated", coded_as("text/html", zlib_deflated(text), {"deflate"}));
  for (bool compressout : {true, false}) {
    SCOPED_TRACE(compressout ? "compressing for clients" : "not compressing");
    Settings s;
    s.compressout = compressout;
    s.rewrites = {{"foo", "bar"}};
    start(s);
    Reply r = get("/deflated", offering_every_coding());
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(length_matches(r)) << r.head;
    if (compressout) {
      EXPECT_EQ(r.header("Content-Encoding"), "gzip");
      EXPECT_EQ(gunzipped(r.body), expected);
    } else {
      EXPECT_EQ(r.header("Content-Encoding"), "");
      EXPECT_EQ(r.body, expected);
    }
  }
}

TEST_F(ContentRewriteTest, ValidatorsOfTheOldBytesGoOnlyWhenTheBytesChange) {
  Settings s;
  s.rewrites = {{"foo", "bar"}};
  start(s);
  struct Case {
    const char* what;
    std::string body;
    bool changed;
  };
  const Case cases[] = {
      {"a body the rule changes", "<p>foo</p>", true},
      {"a body the rule leaves as it is", "<p>nothing</p>", false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = "/etag" + std::to_string(++n);
    OriginResponse origin = response("text/html", k.body);
    origin.headers.emplace_back("ETag", "\"v1\"");
    origin.headers.emplace_back("Content-MD5", "Q2hlY2sgSW50ZWdyaXR5IQ==");
    origin.headers.emplace_back("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
    origin_.on(path, origin);
    Reply r = get(path);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.header("ETag").empty(), k.changed) << r.head;
    EXPECT_EQ(r.header("Content-MD5").empty(), k.changed) << r.head;
    EXPECT_EQ(r.header("Last-Modified"), "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_TRUE(length_matches(r)) << r.head;
  }
}

TEST_F(ContentRewriteTest, HeadsAndRequestBodiesAreRewrittenOnTheirWay) {
  Settings s;
  s.rewrites = {{"^User-Agent:[^\\r\\n]*", "User-Agent: Quorvelin-Test", "client_header", ""},
                {"^Server:[^\\r\\n]*\\r\\n", "", "server_header", ""},
                {"secret=[^&]*", "secret=***", "post_body", ""},
                {"^drop-everything.*", "", "post_body", ""}};
  start(s);
  OriginResponse served = response("text/plain", "ok");
  served.headers.emplace_back("Server", "Origin/1.0");
  origin_.on("/form", served);

  Reply r = get("/form", posting("user=ann&secret=hunter2&x=1", "Browser/9"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header("Server"), "") << r.head;
  OriginRequest seen = origin_.last_request();
  EXPECT_EQ(seen.header("User-Agent"), "Quorvelin-Test");
  EXPECT_EQ(seen.body, "user=ann&secret=***&x=1");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));

  // A body rewritten to nothing goes up with a length of 0, and the server answers at once.
  Reply emptied = get("/form", posting("drop-everything please"));
  ASSERT_EQ(emptied.code, CURLE_OK);
  EXPECT_EQ(emptied.status, 200);
  seen = origin_.last_request();
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.header("Content-Length"), "0");
}

TEST_F(ContentRewriteTest, ARuleThatEmptiesAResponseHeadRefusesThatResponseOnly) {
  Settings s;
  s.rewrites = {{"^.*X-Tracker.*", "", "server_header", ""}};
  start(s);
  OriginResponse tracked = response("text/plain", "tracked");
  tracked.headers.emplace_back("X-Tracker", "id=42");
  origin_.on("/tracked", tracked);
  origin_.on("/plain", response("text/plain", "plain"));

  Reply r = get("/tracked");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 502) << r.head;
  EXPECT_EQ(r.header("X-Template"), "badresponse") << r.head;
  EXPECT_FALSE(contains(r.body, "tracked")) << "the origin's body came through";
  EXPECT_TRUE(qvtest::eventually([&] {
    for (const std::string& line : log_records(daemon_->access_log()))
      if (contains(line, "/tracked") && contains(line, "/502")) return true;
    return false;
  })) << daemon_->access_log();
  EXPECT_TRUE(qvtest::eventually([&] {
    return contains(daemon_->native_log(), "response head lost by the head processors");
  }));

  // The process lives on and serves the next request.
  Reply next = get("/plain");
  ASSERT_EQ(next.code, CURLE_OK);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "plain");
}

// ---------------------------------------------------------------- loading

TEST_F(ContentRewriteTest, ARuleNamingAGroupItsPatternLacksStopsTheStart) {
  Settings s;
  s.rewrites = {{"(foo)", "$1-$3", "body", "", "swap"}};
  const std::string config = dir_.write("bad.xml", config_text(s, qvtest::free_port(), dir_));
  const std::string section = dir_.copy_sample("section.xml");
  qvtest::RunResult run = qvtest::run({qvtest::daemon_path(), "-c", config, "-s", section, "-f",
                                       "-a", dir_.file("access.log"), "-l", dir_.file("native.log"),
                                       "-e", dir_.file("extended.log")});
  // The process ends by itself as a failure, having said why on standard error.
  EXPECT_EQ(run.status, 1) << "still running after the time-out, or a failure reported as success";
  EXPECT_TRUE(contains(run.out, "System Unstable: Please Restart")) << run.out;
  const std::string why =
      "section rewrite, rewrite rule 1 (swap): field to: refers to group $3 "
      "but from has 1";
  EXPECT_TRUE(contains(run.err, why)) << run.err;
}

}  // namespace
