// The object cache end to end: the real daemon with a cache section of the test's choosing, an
// origin server of the test's own that counts what reaches it, libcurl as the browsers and raw
// sockets where an interim response must be seen. Each test tells a hit from a miss three ways:
// whether the origin saw the request, the X-Cache line, and the cache code of the access log.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache_setup.h"
#include "core/options.h"
#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"
#include "raw_exchange.h"
#include "sanitizer_options.h"

namespace {

using qvtest::CacheSettings;
using qvtest::contains;
using qvtest::Daemon;
using qvtest::HeaderList;
using qvtest::http_date;
using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::PathBody;
using qvtest::ProxyClient;
using qvtest::Reply;

const std::string kHit = std::string("HIT from Quorvelin ") + VERSION_TEXT;
const std::string kMiss = std::string("MISS from Quorvelin ") + VERSION_TEXT;

std::string header_value(const HeaderList& headers, const std::string& name) {
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return "";
}

// A resource of the origin that answers conditional requests as a server does: 304 when
// If-None-Match names its ETag, or, without If-None-Match, when If-Modified-Since repeats its
// Last-Modified exactly. Its headers are made when it answers, so that Date and Expires can be
// set relative to that moment. Handlers run on the origin's threads: `mutex_` guards the state.
class Resource {
 public:
  using Headers = std::function<HeaderList()>;
  Resource(std::string body, Headers headers)
      : body_(std::move(body)), headers_(std::move(headers)) {}

  void change(std::string body, Headers headers) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    headers_ = std::move(headers);
  }

  OriginResponse answer(const OriginRequest& req) const {
    std::lock_guard lock(mutex_);
    HeaderList headers = headers_();
    std::string etag = header_value(headers, "ETag");
    std::string modified = header_value(headers, "Last-Modified");
    std::string inm = req.header("If-None-Match");
    bool not_modified = !inm.empty()
                            ? !etag.empty() && contains(inm, etag)
                            : !modified.empty() && req.header("If-Modified-Since") == modified;
    OriginResponse r = OriginResponse::text(not_modified ? 304 : 200, not_modified ? "" : body_,
                                            "application/octet-stream");
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    return r;
  }

 private:
  mutable std::mutex mutex_;
  std::string body_;
  Headers headers_;
};

// Headers that do not depend on the moment of the answer.
Resource::Headers fixed(HeaderList headers) {
  return [headers] { return headers; };
}

class CacheTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  void start(const CacheSettings& cache = CacheSettings()) {
    daemon_ = std::make_unique<Daemon>(
        dir_, [&](int port) { return qvtest::cache_config_text(cache, port, dir_); });
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
    client_ = std::make_unique<ProxyClient>(daemon_->port());
  }
  void TearDown() override {
    client_.reset();
    daemon_.reset();
  }

  std::string url(const std::string& path) const { return origin_.url(path); }

  std::shared_ptr<Resource> serve(const std::string& path, std::string body,
                                  Resource::Headers headers) {
    auto r = std::make_shared<Resource>(std::move(body), std::move(headers));
    origin_.on(path, [r](const OriginRequest& req) { return r->answer(req); });
    return r;
  }

  Reply get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return client_->fetch(url(path), headers);
  }

  // Requests for `path` the origin has read so far.
  std::vector<OriginRequest> seen(const std::string& path) const {
    std::vector<OriginRequest> out;
    for (const OriginRequest& r : origin_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  // The cache codes logged for `path`, once at least n records are there (fewer at the
  // deadline).
  std::vector<std::string> codes(const std::string& path, size_t n) const {
    std::vector<std::string> c;
    qvtest::eventually([&] {
      c = qvtest::cache_codes(daemon_->access_log(), url(path));
      return c.size() >= n;
    });
    return c;
  }

  qvtest::TempDir dir_;
  OriginServer origin_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<ProxyClient> client_;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// ---------------------------------------------------------------- hits

TEST_F(CacheTest, FreshObjectIsServedAgainWithoutTheOrigin) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string body = PathBody("/fresh", 5000).whole();
  serve("/fresh", body, fixed({{"Cache-Control", "max-age=600"}, {"Age", "100"}}));

  Reply first = get("/fresh");
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(first.header("X-Cache"), kMiss);

  Reply second = get("/fresh");
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, body);
  EXPECT_EQ(second.header("X-Cache"), kHit) << second.head;
  EXPECT_EQ(second.header("Content-Length"), std::to_string(body.size())) << second.head;
  // The age the origin announced goes on growing from there.
  const std::string age = second.header("Age");
  ASSERT_FALSE(age.empty()) << second.head;
  EXPECT_GE(std::stol(age), 100) << second.head;
  EXPECT_LT(std::stol(age), 200) << second.head;

  EXPECT_EQ(seen("/fresh").size(), 1u);
  EXPECT_EQ(joined(codes("/fresh", 2)), "TCP_MISS TCP_HIT") << daemon_->access_log();
}

// Two requests for different objects must never share one: every part of the URL that tells
// them apart is in the key.
TEST_F(CacheTest, ObjectsAreKeptApartByTheirWholeUrl) {
  ASSERT_NO_FATAL_FAILURE(start());
  origin_.on_default([](const OriginRequest& req) {
    OriginResponse r =
        OriginResponse::text(200, "object " + req.target + " of " + req.header("Host") + "\n");
    r.headers.emplace_back("Cache-Control", "max-age=600");
    return r;
  });
  const std::string port = std::to_string(origin_.port());
  const std::string urls[] = {
      "http://127.0.0.1:" + port + "/k",       "http://127.0.0.1:" + port + "/k?a=1",
      "http://127.0.0.1:" + port + "/k?a=2",   "http://127.0.0.1:" + port + "/K",
      "http://127.0.0.1:" + port + "/k/",      "http://localhost:" + port + "/k",
      "http://127.0.0.1:" + port + "/k?a=1&b", "http://127.0.0.1:" + port + "/k%2F",
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& u : urls) {
      Reply r = client_->fetch(u);
      ASSERT_EQ(r.code, CURLE_OK) << u;
      std::string target = u.substr(u.find('/', 7));
      std::string host = u.substr(7, u.find('/', 7) - 7);
      EXPECT_EQ(r.body, "object " + target + " of " + host + "\n") << u;
      EXPECT_EQ(r.header("X-Cache"), round == 0 ? kMiss : kHit) << u;
    }
  }
  EXPECT_EQ(origin_.requests().size(), std::size(urls));
}

// The key is the URL in its one form: every spelling of it finds the object the first stored.
// Written on a raw socket, since a client library would clean the spellings up itself.
TEST_F(CacheTest, EverySpellingOfAUrlFindsTheOneObject) {
  ASSERT_NO_FATAL_FAILURE(start());
  serve("/s/a", "one object", fixed({{"Cache-Control", "max-age=600"}}));
  const std::string port = std::to_string(origin_.port());
  const auto request = [&](const std::string& host, const std::string& path) {
    return "GET http://" + host + ":" + port + path + " HTTP/1.1\r\nHost: " + host + ":" + port +
           "\r\nConnection: close\r\n\r\n";
  };
  const std::string first = qvtest::exchange(daemon_->port(), request("127.0.0.1", "/s/a"));
  ASSERT_TRUE(contains(first, "\r\nX-Cache: " + kMiss + "\r\n")) << first;
  for (const auto& [host, path] :
       std::vector<std::pair<std::string, std::string>>{{"127.1", "/s/%61"},
                                                        {"0x7f.0.0.1", "/s/x/../a"},
                                                        {"127.0.0.1.", "/s/./a"},
                                                        {"2130706433", "/s/%2e/a"}}) {
    const std::string r = qvtest::exchange(daemon_->port(), request(host, path));
    EXPECT_TRUE(contains(r, "\r\nX-Cache: " + kHit + "\r\n")) << host << path << "\n" << r;
    EXPECT_EQ(qvtest::body_of(r), "one object") << host << path;
  }
  EXPECT_EQ(origin_.requests().size(), 1u);
}

// ---------------------------------------------------------------- freshness

// Whether a stored response is still fresh for the second request: a fresh one is served from the
// cache, a stale one is revalidated with its ETag (the origin answers 304).
TEST_F(CacheTest, FreshnessFollowsTheResponseHeaders) {
  ASSERT_NO_FATAL_FAILURE(start());
  const time_t ten_days = 10 * 86400;
  struct Case {
    const char* name;
    std::function<HeaderList(time_t now)> headers;
    bool fresh;
  };
  const Case cases[] = {
      {"max-age",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=600"}};
       },
       true},
      {"max-age-aged",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=600"}, {"Age", "100"}};
       },
       true},
      {"max-age-too-old",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=600"}, {"Age", "700"}};
       },
       false},
      {"max-age-zero",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=0"}};
       },
       false},
      {"list-syntax",
       [](time_t) {
         return HeaderList{{"Cache-Control", "public , MAX-AGE=600"}};
       },
       true},
      {"quoted-value",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=\"600\""}};
       },
       true},
      {"s-maxage-longer",
       [](time_t) {
         return HeaderList{{"Cache-Control", "s-maxage=600, max-age=0"}};
       },
       true},
      {"s-maxage-shorter",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=600, s-maxage=60"}, {"Age", "100"}};
       },
       false},
      {"s-maxage-over-expires",
       [](time_t now) {
         return HeaderList{{"Cache-Control", "s-maxage=600"},
                           {"Date", http_date(now)},
                           {"Expires", http_date(now - 60)}};
       },
       true},
      {"max-age-over-expires",
       [](time_t now) {
         return HeaderList{{"Cache-Control", "max-age=600"},
                           {"Date", http_date(now)},
                           {"Expires", http_date(now - 60)}};
       },
       true},
      // An Age given as a list or with parameters counts by its first valid value.
      {"age-list",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=600"}, {"Age", "700, 100"}};
       },
       false},
      {"age-parameters",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=600"}, {"Age", "700;source=edge"}};
       },
       false},
      {"age-first-invalid",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=600"}, {"Age", "soon, 700"}};
       },
       false},
      {"age-list-young",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=600"}, {"Age", "100, 700"}};
       },
       true},
      {"expires-ahead",
       [](time_t now) {
         return HeaderList{{"Date", http_date(now)}, {"Expires", http_date(now + 600)}};
       },
       true},
      {"expires-past",
       [](time_t now) {
         return HeaderList{{"Date", http_date(now)}, {"Expires", http_date(now - 600)}};
       },
       false},
      {"expires-invalid",
       [](time_t) {
         return HeaderList{{"Expires", "0"}};
       },
       false},
      // The lifetime is Expires less Date: a server whose clock runs an hour ahead says its
      // response expired before it was sent, whatever the proxy's clock says.
      {"expires-before-date",
       [](time_t now) {
         return HeaderList{{"Date", http_date(now + 3600)}, {"Expires", http_date(now + 1800)}};
       },
       false},
      // Without an expiry: lm_factor (10%) of the ten days since Last-Modified, one day.
      {"last-modified-young",
       [ten_days](time_t now) {
         return HeaderList{{"Date", http_date(now)},
                           {"Last-Modified", http_date(now - ten_days)},
                           {"Age", "80000"}};
       },
       true},
      {"last-modified-old",
       [ten_days](time_t now) {
         return HeaderList{{"Date", http_date(now)},
                           {"Last-Modified", http_date(now - ten_days)},
                           {"Age", "90000"}};
       },
       false},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/f/") + c.name;
    const std::string etag = std::string("\"") + c.name + "\"";
    const std::string body = PathBody(path, 3000).whole();
    auto make = c.headers;
    serve(path, body, [make, etag] {
      HeaderList h = make(time(nullptr));
      h.emplace_back("ETag", etag);
      return h;
    });
    Reply first = get(path);
    ASSERT_EQ(first.code, CURLE_OK) << c.name;
    ASSERT_EQ(first.body, body) << c.name;
  }
  for (const Case& c : cases) {
    const std::string path = std::string("/f/") + c.name;
    const std::string etag = std::string("\"") + c.name + "\"";
    Reply second = get(path);
    ASSERT_EQ(second.code, CURLE_OK) << c.name;
    EXPECT_EQ(second.status, 200) << c.name;
    EXPECT_EQ(second.body, PathBody(path, 3000).whole()) << c.name;
    EXPECT_EQ(second.header("X-Cache"), kHit) << c.name << "\n" << second.head;
    std::vector<OriginRequest> at_origin = seen(path);
    if (c.fresh) {
      EXPECT_EQ(at_origin.size(), 1u) << c.name << ": a fresh object went to the origin";
      EXPECT_EQ(joined(codes(path, 2)), "TCP_MISS TCP_HIT") << c.name;
    } else {
      ASSERT_EQ(at_origin.size(), 2u) << c.name << ": a stale object was served as it was";
      EXPECT_EQ(at_origin[1].header("If-None-Match"), etag) << c.name;
      EXPECT_EQ(joined(codes(path, 2)), "TCP_MISS TCP_REFRESH_HIT") << c.name;
    }
  }
}

// The administrator's freshness rule bounds what the heuristic may give an object without an
// explicit expiry.
TEST_F(CacheTest, HeuristicLifetimeIsCappedByTheRule) {
  CacheSettings cache;
  cache.refresh[0].heuristic_maximum_age = 3600;
  cache.refresh[0].lm_factor = 10;
  ASSERT_NO_FATAL_FAILURE(start(cache));
  const struct {
    const char* name;
    const char* age;
    bool fresh;
  } cases[] = {{"under-cap", "3000", true}, {"over-cap", "4000", false}};
  for (const auto& c : cases) {
    const std::string path = std::string("/h/") + c.name;
    std::string age = c.age;
    serve(path, "heuristic " + path, [age] {
      time_t now = time(nullptr);
      return HeaderList{{"Date", http_date(now)},
                        {"Last-Modified", http_date(now - 10 * 86400)},
                        {"Age", age},
                        {"ETag", "\"h\""}};
    });
    ASSERT_EQ(get(path).body, "heuristic " + path);
  }
  for (const auto& c : cases) {
    const std::string path = std::string("/h/") + c.name;
    Reply r = get(path);
    EXPECT_EQ(r.body, "heuristic " + path) << c.name;
    EXPECT_EQ(seen(path).size(), c.fresh ? 1u : 2u) << c.name;
  }
}

// The rule's maximum age overrides whatever the response says.
TEST_F(CacheTest, RuleMaximumAgeOverridesTheResponse) {
  CacheSettings cache;
  cache.refresh[0].maximum_age = 3;
  ASSERT_NO_FATAL_FAILURE(start(cache));
  serve("/capped", "capped body", fixed({{"Cache-Control", "max-age=600"}, {"ETag", "\"c\""}}));
  ASSERT_EQ(get("/capped").body, "capped body");
  const time_t stored = time(nullptr);
  ASSERT_EQ(get("/capped").body, "capped body");
  EXPECT_EQ(seen("/capped").size(), 1u) << "fresh within the rule's maximum age";

  // Once the rule's three seconds have surely passed, the object must be revalidated.
  ASSERT_TRUE(qvtest::eventually([&] { return time(nullptr) >= stored + 5; }, 10));
  Reply late = get("/capped");
  EXPECT_EQ(late.body, "capped body");
  std::vector<OriginRequest> at_origin = seen("/capped");
  ASSERT_EQ(at_origin.size(), 2u);
  EXPECT_EQ(at_origin[1].header("If-None-Match"), "\"c\"");
}

// A rule that says "do not cache" keeps the proxy working as if there were no cache.
TEST_F(CacheTest, RuleWithoutCachingPassesEveryRequestThrough) {
  CacheSettings cache;
  cache.refresh[0].cache = 0;
  ASSERT_NO_FATAL_FAILURE(start(cache));
  serve("/nocache-rule", "rule body", fixed({{"Cache-Control", "max-age=600"}}));
  for (int i = 0; i < 3; ++i) {
    Reply r = get("/nocache-rule");
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "rule body");
    EXPECT_NE(r.header("X-Cache"), kHit);
  }
  EXPECT_EQ(seen("/nocache-rule").size(), 3u);
}

// ---------------------------------------------------------------- revalidation

// A stale object is revalidated with the validators it was stored with; a 304 serves (and
// refreshes) the stored copy, a 200 replaces it.
TEST_F(CacheTest, StaleObjectsAreRevalidatedAndRefreshedOrReplaced) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string modified = http_date(time(nullptr) - 86400);
  const std::string modified2 = http_date(time(nullptr) - 60);
  struct Case {
    const char* name;
    HeaderList validators;  // of the stored response
    HeaderList changed;     // of the origin's new version; empty: unchanged, the origin says 304
    const char* request_header;
    std::string expected_value;
  };
  const Case cases[] = {
      {"etag-304", {{"ETag", "\"v1\""}}, {}, "If-None-Match", "\"v1\""},
      {"last-modified-304", {{"Last-Modified", modified}}, {}, "If-Modified-Since", modified},
      {"etag-200", {{"ETag", "\"v1\""}}, {{"ETag", "\"v2\""}}, "If-None-Match", "\"v1\""},
      {"last-modified-200",
       {{"Last-Modified", modified}},
       {{"Last-Modified", modified2}},
       "If-Modified-Since",
       modified},
  };
  std::vector<std::shared_ptr<Resource>> resources;
  for (const Case& c : cases) {
    const std::string path = std::string("/v/") + c.name;
    HeaderList h = c.validators;
    h.emplace_back("Cache-Control", "max-age=4");
    resources.push_back(serve(path, "first version of " + path, fixed(h)));
    Reply first = get(path);
    ASSERT_EQ(first.body, "first version of " + path) << c.name;
  }
  const time_t stored = time(nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = std::string("/v/") + c.name;
    ASSERT_EQ(get(path).header("X-Cache"), kHit) << c.name;
    if (!c.changed.empty()) {
      HeaderList h = c.changed;
      h.emplace_back("Cache-Control", "max-age=600");
      resources[i]->change("second version of " + path, fixed(h));
    }
  }

  ASSERT_TRUE(qvtest::eventually([&] { return time(nullptr) >= stored + 6; }, 10));
  for (const Case& c : cases) {
    const std::string path = std::string("/v/") + c.name;
    const bool replaced = !c.changed.empty();
    const std::string expected = std::string(replaced ? "second" : "first") + " version of " + path;

    Reply stale = get(path);
    ASSERT_EQ(stale.code, CURLE_OK) << c.name;
    EXPECT_EQ(stale.status, 200) << c.name;
    EXPECT_EQ(stale.body, expected) << c.name;
    std::vector<OriginRequest> at_origin = seen(path);
    ASSERT_EQ(at_origin.size(), 2u) << c.name;
    EXPECT_EQ(at_origin[1].header(c.request_header), c.expected_value) << c.name;
    if (!replaced) {
      EXPECT_EQ(stale.header("X-Cache"), kHit) << c.name << "\n" << stale.head;
    }

    // Refreshed or replaced, the object is fresh again and served as the origin last gave it.
    Reply again = get(path);
    EXPECT_EQ(again.body, expected) << c.name;
    EXPECT_EQ(again.header("X-Cache"), kHit) << c.name;
    EXPECT_EQ(seen(path).size(), 2u) << c.name;
    EXPECT_EQ(joined(codes(path, 4)), std::string("TCP_MISS TCP_HIT ") +
                                          (replaced ? "TCP_REFRESH_MISS" : "TCP_REFRESH_HIT") +
                                          " TCP_HIT")
        << c.name;
  }
}

// A 304 carries what changed about the stored response: its fields replace the stored ones,
// the freshness follows them and the client sees them, while the body and its length stay.
TEST_F(CacheTest, NotModifiedAnswerUpdatesTheStoredHead) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    std::function<HeaderList(time_t now)> update;  // the 304's fields
    bool fresh_after;                              // the third request needs no origin
    std::string next_validator;  // otherwise: the If-None-Match it revalidates with
    std::vector<std::pair<std::string, std::string>> served;  // lines of the refreshed answer
  };
  const Case cases[] = {
      {"new-max-age",
       [](time_t) {
         return HeaderList{{"Cache-Control", "max-age=600"}};
       },
       true,
       "",
       {{"Cache-Control", "max-age=600"}}},
      {"new-expires",
       [](time_t now) {
         return HeaderList{{"Date", http_date(now)}, {"Expires", http_date(now + 600)}};
       },
       true,
       "",
       {}},
      {"new-etag",
       [](time_t) {
         return HeaderList{{"ETag", "\"b\""}};
       },
       false,
       "\"b\"",
       {{"ETag", "\"b\""}}},
      {"field-added",
       [](time_t) {
         return HeaderList{{"X-Added", "by the 304"}, {"Content-Length", "3"}};
       },
       false,
       "\"a\"",
       {{"X-Added", "by the 304"}}},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/u/") + c.name;
    const std::string body = PathBody(path, 2000).whole();
    auto update = c.update;
    origin_.on(path, [body, update](const OriginRequest& req) {
      if (req.has_header("If-None-Match")) {
        OriginResponse r = OriginResponse::text(304, "");
        HeaderList h = update(time(nullptr));
        r.headers.insert(r.headers.end(), h.begin(), h.end());
        return r;
      }
      OriginResponse r = OriginResponse::text(200, body, "application/octet-stream");
      // Already expired: every use revalidates until a 304 gives it a lifetime.
      r.headers = {{"Expires", "0"}, {"ETag", "\"a\""}, {"X-Kept", "stored"}};
      return r;
    });
    ASSERT_EQ(get(path).body, body) << c.name;

    Reply refreshed = get(path);
    ASSERT_EQ(refreshed.code, CURLE_OK) << c.name;
    EXPECT_EQ(refreshed.status, 200) << c.name;
    EXPECT_EQ(refreshed.body, body) << c.name;
    EXPECT_EQ(refreshed.header("Content-Length"), std::to_string(body.size())) << c.name;
    EXPECT_EQ(refreshed.header("X-Kept"), "stored") << c.name << "\n" << refreshed.head;
    for (const auto& [name, value] : c.served)
      EXPECT_EQ(refreshed.header(name), value) << c.name << "\n" << refreshed.head;
    ASSERT_EQ(seen(path).size(), 2u) << c.name;

    Reply next = get(path);
    EXPECT_EQ(next.body, body) << c.name;
    for (const auto& [name, value] : c.served)
      EXPECT_EQ(next.header(name), value) << c.name << "\n" << next.head;
    std::vector<OriginRequest> at_origin = seen(path);
    if (c.fresh_after) {
      EXPECT_EQ(at_origin.size(), 2u) << c.name << ": the 304's lifetime was not taken";
    } else {
      ASSERT_EQ(at_origin.size(), 3u) << c.name;
      EXPECT_EQ(at_origin[2].header("If-None-Match"), c.next_validator) << c.name;
    }
  }
}

// A HEAD is answered from a stored GET response: its head, with the stored body's length.
TEST_F(CacheTest, HeadIsAnsweredFromTheStoredResponse) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string body = PathBody("/head", 3000).whole();
  serve("/head", body, fixed({{"Cache-Control", "max-age=600"}, {"ETag", "\"h\""}}));
  ASSERT_EQ(get("/head").body, body);

  Reply head = client_->fetch(url("/head"), {}, "HEAD");
  ASSERT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(body.size())) << head.head;
  EXPECT_EQ(head.header("ETag"), "\"h\"") << head.head;
  EXPECT_EQ(head.header("X-Cache"), kHit) << head.head;
  EXPECT_EQ(seen("/head").size(), 1u) << "the HEAD went to the origin";
  // The connection still frames the next answer right.
  EXPECT_EQ(get("/head").body, body);
}

// A HEAD that revalidates a stale object: an answer that matches the stored response refreshes
// its head, one that does not drops the object.
TEST_F(CacheTest, HeadAnswerUpdatesOrDropsTheStoredResponse) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    const char* head_etag;  // of the origin's answer to HEAD
    bool kept;
  };
  const Case cases[] = {{"matching", "\"h1\"", true}, {"changed", "\"h2\"", false}};
  for (const Case& c : cases) {
    const std::string path = std::string("/hu/") + c.name;
    const std::string body = PathBody(path, 1500).whole();
    const std::string head_etag = c.head_etag;
    origin_.on(path, [body, head_etag](const OriginRequest& req) {
      OriginResponse r = OriginResponse::text(200, body, "application/octet-stream");
      r.headers = {{"ETag", "\"h1\""}, {"Cache-Control", "max-age=0"}};
      if (req.method == "HEAD")
        r.headers = {{"ETag", head_etag}, {"Cache-Control", "max-age=600"}, {"X-Head", "1"}};
      return r;
    });
    ASSERT_EQ(get(path).body, body) << c.name;
    Reply head = client_->fetch(url(path), {}, "HEAD");
    ASSERT_EQ(head.code, CURLE_OK) << c.name;
    EXPECT_EQ(head.status, 200) << c.name;
    ASSERT_EQ(seen(path).size(), 2u) << c.name;

    Reply after = get(path);
    EXPECT_EQ(after.body, body) << c.name;
    if (c.kept) {
      EXPECT_EQ(after.header("X-Cache"), kHit) << c.name << "\n" << after.head;
      EXPECT_EQ(after.header("X-Head"), "1") << c.name << "\n" << after.head;
      EXPECT_EQ(seen(path).size(), 2u) << c.name << ": the HEAD's max-age was not taken";
    } else {
      ASSERT_EQ(seen(path).size(), 3u) << c.name;
      EXPECT_FALSE(seen(path)[2].has_header("If-None-Match")) << c.name << ": still stored";
    }
  }
}

// A revalidation its origin answers with a server error, or leaves without an answer: the stale
// copy is served where stale-if-error (of the response or the request) still covers it, or for
// an origin that gave no answer at all, unless the response forbade serving it stale.
TEST_F(CacheTest, StaleCopyStandsInForAFailingOrigin) {
  ASSERT_NO_FATAL_FAILURE(start());
  using Action = OriginResponse::Action;
  struct Case {
    const char* name;
    HeaderList stored;
    std::vector<std::string> request;  // of the revalidating request
    Action action;                     // of the origin's answer to it (answer: a 503)
    bool stale_served;
  };
  const HeaderList plain = {{"Cache-Control", "max-age=0"}};
  const HeaderList if_error = {{"Cache-Control", "max-age=0, stale-if-error=600"}};
  const HeaderList if_error_must = {
      {"Cache-Control", "max-age=0, stale-if-error=600, must-revalidate"}};
  const HeaderList if_error_past = {{"Cache-Control", "max-age=10, stale-if-error=5"},
                                    {"Age", "100"}};
  const HeaderList must = {{"Cache-Control", "max-age=0, must-revalidate"}};
  const HeaderList no_cache = {{"Cache-Control", "no-cache"}};
  const Case cases[] = {
      {"error-within", if_error, {}, Action::answer, true},
      {"error-asked-by-client", plain, {"Cache-Control: stale-if-error=600"}, Action::answer, true},
      {"error-no-directive", plain, {}, Action::answer, false},
      {"error-window-passed", if_error_past, {}, Action::answer, false},
      {"error-must-revalidate", if_error_must, {}, Action::answer, false},
      {"closed", plain, {}, Action::close_without_answer, true},
      {"closed-within", if_error, {}, Action::close_without_answer, true},
      {"closed-must-revalidate", must, {}, Action::close_without_answer, false},
      {"closed-no-cache", no_cache, {}, Action::close_without_answer, false},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/sie/") + c.name;
    const std::string body = PathBody(path, 2500).whole();
    HeaderList stored = c.stored;
    stored.emplace_back("ETag", "\"e\"");
    const Action action = c.action;
    origin_.on(path, [body, stored, action](const OriginRequest& req) {
      if (!req.has_header("If-None-Match")) {
        OriginResponse r = OriginResponse::text(200, body, "application/octet-stream");
        r.headers = stored;
        return r;
      }
      OriginResponse r = OriginResponse::text(503, "origin trouble");
      r.action = action;
      return r;
    });
    ASSERT_EQ(get(path).body, body) << c.name;

    Reply r = get(path, c.request);
    ASSERT_EQ(r.code, CURLE_OK) << c.name;
    // An origin that closes a kept-alive connection at once is asked once more on a new one.
    ASSERT_GE(seen(path).size(), 2u) << c.name;
    EXPECT_EQ(seen(path)[1].header("If-None-Match"), "\"e\"") << c.name;
    if (c.stale_served) {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, body) << c.name;
      EXPECT_TRUE(contains(r.header("Warning"), "110")) << c.name << "\n" << r.head;
      EXPECT_EQ(joined(codes(path, 2)), "TCP_MISS TCP_REF_FAIL_HIT") << c.name;
    } else {
      // The origin's own 503, or the proxy's 502 for an origin that closed without a word.
      EXPECT_EQ(r.status, c.action == Action::answer ? 503 : 502) << c.name;
      EXPECT_NE(r.body, body) << c.name;
      if (c.action == Action::answer) {
        EXPECT_EQ(r.body, "origin trouble") << c.name;
      }
    }
  }
}

// stale-while-revalidate: the stale copy answers at once while the origin, held back here, is
// asked in the background; its 304 refreshes the copy, its new version replaces it. A response
// that must be revalidated first is never answered that way.
TEST_F(CacheTest, StaleWhileRevalidateAnswersAtOnceAndRefreshesBehind) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    const char* stored_cache_control;
    int answer;  // the origin's answer to the revalidation: 304, or 200 with a new body
    bool at_once;
  };
  const Case cases[] = {
      {"refreshed", "max-age=0, stale-while-revalidate=600", 304, true},
      {"replaced", "max-age=0, stale-while-revalidate=600", 200, true},
      {"must-revalidate", "max-age=0, stale-while-revalidate=600, must-revalidate", 304, false},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/swr/") + c.name;
    const std::string body = PathBody(path, 1800).whole();
    const std::string stored_cc = c.stored_cache_control;
    const int answer = c.answer;
    auto gate = std::make_shared<qvtest::Gate>();
    auto changed = std::make_shared<std::atomic<bool>>(false);
    origin_.on(path, [body, stored_cc, answer, gate, changed](const OriginRequest& req) {
      if (!req.has_header("If-None-Match") && !*changed) {
        OriginResponse r = OriginResponse::text(200, body, "application/octet-stream");
        r.headers = {{"Cache-Control", stored_cc}, {"ETag", "\"w1\""}};
        return r;
      }
      if (req.has_header("If-None-Match")) gate->wait_open(std::chrono::seconds(20));
      if (answer == 200) *changed = true;
      OriginResponse r = OriginResponse::text(answer, answer == 304 ? "" : "new " + body,
                                              "application/octet-stream");
      r.headers = {{"Cache-Control", "max-age=600"}, {"ETag", answer == 304 ? "\"w1\"" : "\"w2\""}};
      return r;
    });
    ASSERT_EQ(get(path).body, body) << c.name;

    if (!c.at_once) {
      // Answered only once the origin confirmed the copy: the gate is opened meanwhile.
      std::thread opener([&] {
        qvtest::eventually([&] { return gate->waiting() > 0; });
        gate->open();
      });
      Reply r = get(path);
      opener.join();
      EXPECT_EQ(r.body, body) << c.name;
      EXPECT_EQ(r.header("Warning"), "") << c.name << "\n" << r.head;
      EXPECT_EQ(seen(path).size(), 2u) << c.name;
      continue;
    }
    Reply stale = get(path);
    ASSERT_EQ(stale.code, CURLE_OK) << c.name;
    EXPECT_EQ(stale.body, body) << c.name;
    EXPECT_EQ(stale.header("X-Cache"), kHit) << c.name;
    EXPECT_TRUE(contains(stale.header("Warning"), "110")) << c.name << "\n" << stale.head;
    ASSERT_TRUE(qvtest::eventually([&] { return gate->waiting() > 0; })) << c.name;
    // While that revalidation runs, another stale answer starts none of its own.
    EXPECT_EQ(get(path).body, body) << c.name;
    gate->open();

    const std::string expected = answer == 304 ? body : "new " + body;
    Reply next;
    EXPECT_TRUE(qvtest::eventually([&] {
      next = get(path);
      return next.body == expected && next.header("Warning").empty();
    })) << c.name
        << "\n"
        << next.head;
    EXPECT_EQ(next.header("ETag"), answer == 304 ? "\"w1\"" : "\"w2\"") << c.name;
    const size_t asked = answer == 304 ? 2u : 3u;
    ASSERT_EQ(seen(path).size(), asked) << c.name;
    EXPECT_EQ(seen(path)[1].header("If-None-Match"), "\"w1\"") << c.name;
    EXPECT_EQ(get(path).header("X-Cache"), kHit) << c.name;
    EXPECT_EQ(seen(path).size(), asked) << c.name;
  }
}

// ---------------------------------------------------------------- the client's own wishes

TEST_F(CacheTest, ClientCacheControlDecidesWhetherToRevalidate) {
  ASSERT_NO_FATAL_FAILURE(start());
  const HeaderList aged = {{"Cache-Control", "max-age=600"}, {"Age", "100"}};   // 500 s left
  const HeaderList stale = {{"Cache-Control", "max-age=600"}, {"Age", "700"}};  // 100 s over
  const HeaderList stale_must = {{"Cache-Control", "max-age=600, must-revalidate"}, {"Age", "700"}};
  const HeaderList stale_proxy = {{"Cache-Control", "max-age=600, proxy-revalidate"},
                                  {"Age", "700"}};
  struct Case {
    const char* name;
    HeaderList response;
    std::string request;
    bool revalidated;
  };
  const Case cases[] = {
      {"no-cache", aged, "Cache-Control: no-cache", true},
      {"no-cache-in-list", aged, "Cache-Control: foo=1 , No-Cache", true},
      {"max-age-zero", aged, "Cache-Control: max-age=0", true},
      {"max-age-below-age", aged, "Cache-Control: max-age=50", true},
      {"max-age-above-age", aged, "Cache-Control: max-age=500", false},
      {"min-fresh-beyond", aged, "Cache-Control: min-fresh=550", true},
      {"min-fresh-within", aged, "Cache-Control: min-fresh=100", false},
      {"plain-stale", stale, "X-Nothing: 1", true},
      {"max-stale-enough", stale, "Cache-Control: max-stale=200", false},
      {"max-stale-short", stale, "Cache-Control: max-stale=50", true},
      {"max-stale-any", stale, "Cache-Control: max-stale", false},
      {"max-stale-must-revalidate", stale_must, "Cache-Control: max-stale=200", true},
      {"max-stale-proxy-revalidate", stale_proxy, "Cache-Control: max-stale=200", true},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/c/") + c.name;
    HeaderList h = c.response;
    h.emplace_back("ETag", "\"c\"");
    serve(path, "body of " + path, fixed(h));
    ASSERT_EQ(get(path).body, "body of " + path) << c.name;

    Reply r = get(path, {c.request});
    ASSERT_EQ(r.code, CURLE_OK) << c.name;
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "body of " + path) << c.name;
    EXPECT_EQ(r.header("X-Cache"), kHit) << c.name;
    std::vector<OriginRequest> at_origin = seen(path);
    if (c.revalidated) {
      ASSERT_EQ(at_origin.size(), 2u) << c.name << ": not revalidated";
      EXPECT_EQ(at_origin[1].header("If-None-Match"), "\"c\"") << c.name;
      EXPECT_EQ(joined(codes(path, 2)), "TCP_MISS TCP_REFRESH_HIT") << c.name;
    } else {
      EXPECT_EQ(at_origin.size(), 1u) << c.name << ": went to the origin";
      EXPECT_EQ(joined(codes(path, 2)), "TCP_MISS TCP_HIT") << c.name;
    }
  }
}

// A client that already holds the object and asks whether it changed is answered by the cache.
TEST_F(CacheTest, ClientConditionalOnAFreshObjectIsAnsweredByTheCache) {
  ASSERT_NO_FATAL_FAILURE(start());
  const time_t now = time(nullptr);
  const std::string modified = http_date(now - 10 * 86400);
  struct Case {
    const char* name;
    std::vector<std::string> request;
    bool not_modified;
  };
  const Case cases[] = {
      {"etag-match", {"If-None-Match: \"c1\""}, true},
      {"etag-in-list", {"If-None-Match: \"x\", \"c1\""}, true},
      {"etag-weak", {"If-None-Match: W/\"c1\""}, true},
      {"etag-other", {"If-None-Match: \"other\""}, false},
      {"since-modified", {"If-Modified-Since: " + modified}, true},
      {"since-later", {"If-Modified-Since: " + http_date(now - 86400)}, true},
      {"since-earlier", {"If-Modified-Since: " + http_date(now - 20 * 86400)}, false},
      {"since-garbage", {"If-Modified-Since: yesterday"}, false},
      // If-None-Match decides alone when both are given.
      {"etag-other-since-match",
       {"If-None-Match: \"other\"", "If-Modified-Since: " + modified},
       false},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/ims/") + c.name;
    serve(
        path, "body of " + path,
        fixed({{"Cache-Control", "max-age=600"}, {"ETag", "\"c1\""}, {"Last-Modified", modified}}));
    ASSERT_EQ(get(path).body, "body of " + path) << c.name;

    Reply r = get(path, c.request);
    ASSERT_EQ(r.code, CURLE_OK) << c.name;
    if (c.not_modified) {
      EXPECT_EQ(r.status, 304) << c.name;
      EXPECT_EQ(r.body, "") << c.name;
      EXPECT_EQ(r.header("ETag"), "\"c1\"") << c.name << "\n" << r.head;
      EXPECT_EQ(joined(codes(path, 2)), "TCP_MISS TCP_IMS_HIT") << c.name;
      EXPECT_EQ(seen(path).size(), 1u) << c.name;
    } else {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, "body of " + path) << c.name;
    }
  }
}

// A client that already holds a stale object asks whether it changed: once the origin confirms
// the stored copy, a 304 answers a client whose copy is that one, the body one whose is not.
TEST_F(CacheTest, ClientConditionalOnAStaleObjectIsAnsweredAfterTheOrigin) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string modified = http_date(time(nullptr) - 10 * 86400);
  struct Case {
    const char* name;
    std::string request;
    bool not_modified;
  };
  const Case cases[] = {
      {"etag-match", "If-None-Match: \"s1\"", true},
      {"since-modified", "If-Modified-Since: " + modified, true},
      {"etag-other", "If-None-Match: \"other\"", false},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/sims/") + c.name;
    serve(path, "body of " + path,
          fixed({{"Cache-Control", "max-age=0"}, {"ETag", "\"s1\""}, {"Last-Modified", modified}}));
    ASSERT_EQ(get(path).body, "body of " + path) << c.name;

    Reply r = get(path, {c.request});
    ASSERT_EQ(r.code, CURLE_OK) << c.name;
    std::vector<OriginRequest> at_origin = seen(path);
    ASSERT_EQ(at_origin.size(), 2u) << c.name << ": the stale object was not revalidated";
    EXPECT_EQ(at_origin[1].header("If-None-Match"), "\"s1\"") << c.name;
    if (c.not_modified) {
      EXPECT_EQ(r.status, 304) << c.name;
      EXPECT_EQ(r.body, "") << c.name;
      EXPECT_EQ(r.header("ETag"), "\"s1\"") << c.name << "\n" << r.head;
    } else {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, "body of " + path) << c.name;
    }
    EXPECT_EQ(joined(codes(path, 2)), "TCP_MISS TCP_REFRESH_HIT") << c.name;
  }
}

// only-if-cached: the cache answers alone, with what it may serve without the origin, or 504.
TEST_F(CacheTest, OnlyIfCachedNeverReachesTheOrigin) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    const char* stored;  // Cache-Control of the stored response; null: nothing stored
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"not-stored", nullptr, "Cache-Control: only-if-cached", 504},
      {"stale", "max-age=0", "Cache-Control: only-if-cached", 504},
      {"fresh", "max-age=600", "Cache-Control: only-if-cached", 200},
      {"stale-accepted", "max-age=0", "Cache-Control: only-if-cached, max-stale", 200},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/oic/") + c.name;
    serve(path, "body of " + path,
          fixed({{"Cache-Control", c.stored != nullptr ? c.stored : "max-age=600"},
                 {"ETag", "\"o\""}}));
    const size_t before = c.stored != nullptr ? 1u : 0u;
    if (c.stored != nullptr) {
      ASSERT_EQ(get(path).body, "body of " + path) << c.name;
    }

    Reply r = get(path, {c.request});
    ASSERT_EQ(r.code, CURLE_OK) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    EXPECT_EQ(r.body, c.status == 200 ? "body of " + path : "") << c.name;
    EXPECT_EQ(seen(path).size(), before) << c.name << ": the origin was asked";
    // The connection carries on.
    EXPECT_EQ(get(path).body, "body of " + path) << c.name;
  }
}

// A response that says no-cache is stored, and served only once its origin confirmed it, at
// every use.
TEST_F(CacheTest, NoCacheResponseIsStoredAndConfirmedAtEveryUse) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* directive : {"no-cache", "no-cache=\"X-Private\""}) {
    const std::string path = std::string("/nc/") + (directive[8] == '=' ? "named" : "plain");
    serve(path, "body of " + path, fixed({{"Cache-Control", directive}, {"ETag", "\"nc\""}}));
    for (int use = 0; use < 3; ++use) {
      Reply r = get(path);
      ASSERT_EQ(r.code, CURLE_OK) << directive;
      EXPECT_EQ(r.status, 200) << directive;
      EXPECT_EQ(r.body, "body of " + path) << directive;
    }
    std::vector<OriginRequest> at_origin = seen(path);
    ASSERT_EQ(at_origin.size(), 3u) << directive << ": served unconfirmed";
    for (size_t i = 1; i < at_origin.size(); ++i)
      EXPECT_EQ(at_origin[i].header("If-None-Match"), "\"nc\"") << directive << ": not stored";
    EXPECT_EQ(joined(codes(path, 3)), "TCP_MISS TCP_REFRESH_HIT TCP_REFRESH_HIT") << directive;
  }
}

// A single range of a complete, fresh object is served from it as a 206 (or a 416 when it lies
// past the end); several ranges, a Range that does not read, or an If-Range naming another
// version get the whole object. None of them reaches the origin.
TEST_F(CacheTest, RangeOfAStoredObjectIsServedFromIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string body = PathBody("/range", 10000).whole();
  serve("/range", body, fixed({{"Cache-Control", "max-age=600"}, {"ETag", "\"r\""}}));
  ASSERT_EQ(get("/range").body, body);
  struct Case {
    std::vector<std::string> request;
    int status;
    size_t first;  // of the expected part (206)
    size_t last;
    std::string content_range;
  };
  const Case cases[] = {
      {{"Range: bytes=0-99"}, 206, 0, 99, "bytes 0-99/10000"},
      {{"Range: bytes=9900-"}, 206, 9900, 9999, "bytes 9900-9999/10000"},
      {{"Range: bytes=-500"}, 206, 9500, 9999, "bytes 9500-9999/10000"},
      {{"Range: bytes=9000-20000"}, 206, 9000, 9999, "bytes 9000-9999/10000"},
      {{"Range: bytes=-20000"}, 206, 0, 9999, "bytes 0-9999/10000"},
      {{"Range: bytes=10000-"}, 416, 0, 0, "bytes */10000"},
      {{"Range: bytes=0-9", "If-Range: \"r\""}, 206, 0, 9, "bytes 0-9/10000"},
      {{"Range: bytes=0-9", "If-Range: \"other\""}, 200, 0, 0, ""},
      {{"Range: bytes=0-9,20-29"}, 200, 0, 0, ""},
      {{"Range: bytes=50-10"}, 200, 0, 0, ""},
      {{"Range: lines=0-9"}, 200, 0, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string name = joined(c.request);
    Reply r = get("/range", c.request);
    ASSERT_EQ(r.code, CURLE_OK) << name;
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.head;
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << name << "\n" << r.head;
    if (c.status == 206) {
      EXPECT_TRUE(r.body == body.substr(c.first, c.last - c.first + 1)) << name;
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.last - c.first + 1)) << name;
    } else if (c.status == 416) {
      EXPECT_EQ(r.body, "") << name;
    } else {
      EXPECT_TRUE(r.body == body) << name;
    }
    EXPECT_EQ(seen("/range").size(), 1u) << name << ": went to the origin";
  }
  // The connection frames the next answer right after every one of them.
  EXPECT_EQ(get("/range").body, body);
}

// ---------------------------------------------------------------- what is never stored

TEST_F(CacheTest, ResponsesThatMustNotBeSharedAreNeverStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    int status;
    HeaderList headers;
    OriginResponse::Framing framing;
    std::string body;
    std::vector<std::string> first_request;  // headers of the first request only
    bool may_revalidate;  // stored for revalidation only: the second request may be conditional
  };
  using F = OriginResponse::Framing;
  const HeaderList fresh = {{"Cache-Control", "max-age=600"}};
  const Case cases[] = {
      {"no-store", 200, {{"Cache-Control", "max-age=600, no-store"}}, F::length, "x", {}, false},
      {"no-store-caps", 200, {{"Cache-Control", "NO-STORE"}}, F::length, "x", {}, false},
      {"private", 200, {{"Cache-Control", "private, max-age=600"}}, F::length, "x", {}, false},
      {"private-field",
       200,
       {{"Cache-Control", "max-age=600, private=\"X-Secret\""}},
       F::length,
       "x",
       {},
       false},
      {"vary-star",
       200,
       {{"Cache-Control", "max-age=600"}, {"Vary", "*"}},
       F::length,
       "x",
       {},
       false},
      {"chunked", 200, fresh, F::chunked, "chunked body", {}, false},
      // A part is not the resource, whatever lifetime it is given.
      {"partial", 206, fresh, F::length, "part", {}, false},
      {"authorized", 200, fresh, F::length, "for one user", {"Authorization: Basic dTpw"}, false},
      {"no-cache", 200, {{"Cache-Control", "no-cache"}}, F::length, "x", {}, true},
  };
  // An ordinary response is kept, so that the misses below are refusals to store.
  OriginResponse ordinary = OriginResponse::text(200, "ordinary");
  ordinary.headers = fresh;
  origin_.on("/n/ordinary", ordinary);
  get("/n/ordinary");
  ASSERT_EQ(get("/n/ordinary").header("X-Cache"), kHit);

  for (const Case& c : cases) {
    const std::string path = std::string("/n/") + c.name;
    OriginResponse resp = OriginResponse::text(c.status, c.body);
    resp.headers.insert(resp.headers.end(), c.headers.begin(), c.headers.end());
    resp.headers.emplace_back("ETag", "\"n\"");
    resp.framing = c.framing;
    origin_.on(path, resp);

    Reply first = get(path, c.first_request);
    ASSERT_EQ(first.code, CURLE_OK) << c.name;
    EXPECT_EQ(first.status, c.status) << c.name;
    Reply second = get(path);
    ASSERT_EQ(second.code, CURLE_OK) << c.name;
    EXPECT_EQ(second.status, c.status) << c.name;
    EXPECT_EQ(second.body, c.body) << c.name;
    EXPECT_NE(second.header("X-Cache"), kHit) << c.name << " was served from the cache";
    std::vector<OriginRequest> at_origin = seen(path);
    ASSERT_EQ(at_origin.size(), 2u) << c.name << " was served from the cache";
    if (!c.may_revalidate) {
      EXPECT_FALSE(at_origin[1].has_header("If-None-Match")) << c.name << " was stored";
    }
  }
}

// Every status may be stored when the response gives it a lifetime; the statuses the heuristic
// may give one are stored on a Last-Modified alone. Anything else goes to the origin every time.
TEST_F(CacheTest, StatusesAreStoredAsTheirFreshnessAllows) {
  ASSERT_NO_FATAL_FAILURE(start());
  const time_t now = time(nullptr);
  const HeaderList heuristic = {{"Date", http_date(now)},
                                {"Last-Modified", http_date(now - 10 * 86400)}};
  const HeaderList explicit_age = {{"Cache-Control", "max-age=600"}};
  const HeaderList explicit_public = {{"Cache-Control", "public"},
                                      {"Date", http_date(now)},
                                      {"Last-Modified", http_date(now - 10 * 86400)}};
  struct Case {
    int status;
    const HeaderList& headers;
    std::string body;
    bool stored;
  };
  const Case cases[] = {
      {200, heuristic, "ok", true},
      {203, heuristic, "non-authoritative", true},
      {204, heuristic, "", true},
      {300, heuristic, "choices", true},
      {301, heuristic, "moved", true},
      {308, heuristic, "moved for good", true},
      {404, heuristic, "not found", true},
      {405, heuristic, "not allowed", true},
      {410, heuristic, "gone", true},
      {414, heuristic, "too long", true},
      {501, heuristic, "not implemented", true},
      {200, explicit_age, "", true},  // an empty body is a body too
      {201, explicit_age, "created", true},
      {500, explicit_age, "broken for a while", true},
      {403, explicit_public, "forbidden", true},
      {201, heuristic, "created", false},
      {403, heuristic, "forbidden", false},
      {500, heuristic, "broken", false},
      {302, heuristic, "found elsewhere", false},
  };
  for (const Case& c : cases) {
    const std::string path = "/s/" + std::to_string(c.status) + (c.stored ? "/stored" : "/passed") +
                             "/" + std::to_string(c.headers.size()) + "/" +
                             std::to_string(c.body.size());
    OriginResponse resp = OriginResponse::text(c.status, c.body);
    resp.headers.insert(resp.headers.end(), c.headers.begin(), c.headers.end());
    resp.headers.emplace_back("ETag", "\"s\"");
    if (c.status == 301 || c.status == 302 || c.status == 308)
      resp.headers.emplace_back("Location", url("/elsewhere"));
    origin_.on(path, resp);

    Reply first = get(path);
    ASSERT_EQ(first.code, CURLE_OK) << path;
    EXPECT_EQ(first.status, c.status) << path;
    Reply second = get(path);
    ASSERT_EQ(second.code, CURLE_OK) << path;
    EXPECT_EQ(second.status, c.status) << path;
    EXPECT_EQ(second.body, c.body) << path;
    if (c.stored) {
      EXPECT_EQ(second.header("X-Cache"), kHit) << path << "\n" << second.head;
      EXPECT_EQ(seen(path).size(), 1u) << path << " was not stored";
    } else {
      EXPECT_NE(second.header("X-Cache"), kHit) << path;
      ASSERT_EQ(seen(path).size(), 2u) << path << " was stored";
      EXPECT_FALSE(seen(path)[1].has_header("If-None-Match")) << path << " was stored";
    }
  }
}

TEST_F(CacheTest, NonGetRequestsAreNeitherStoredNorAnsweredFromTheCache) {
  ASSERT_NO_FATAL_FAILURE(start());
  origin_.on("/post", [](const OriginRequest& req) {
    OriginResponse r = OriginResponse::text(200, req.method + " answer " + req.body);
    r.headers.emplace_back("Cache-Control", "max-age=600");
    return r;
  });
  ProxyClient& c = *client_;
  EXPECT_EQ(c.fetch(url("/post"), {}, "POST", "one").body, "POST answer one");
  EXPECT_EQ(c.fetch(url("/post"), {}, "POST", "two").body, "POST answer two");
  EXPECT_EQ(c.fetch(url("/post")).body, "GET answer ");
  EXPECT_EQ(c.fetch(url("/post")).body, "GET answer ");  // now from the cache
  EXPECT_EQ(c.fetch(url("/post"), {}, "POST", "three").body, "POST answer three");
  std::vector<OriginRequest> at_origin = seen("/post");
  ASSERT_EQ(at_origin.size(), 4u);
  EXPECT_EQ(at_origin[3].method, "POST");
  EXPECT_EQ(at_origin[3].body, "three");
}

// A response that sets a cookie may greet its user by name or carry a token: another user never
// gets its body from the cache, unless the response itself says it is shared (public,
// s-maxage) or the administrator's freshness rule stores such responses (cache 2). The cookie
// line itself is never replayed.
TEST_F(CacheTest, ResponsesThatSetACookieAreNotServedToOtherUsers) {
  const struct {
    const char* path;
    const char* cache_control;
    int rule_cache;
    bool shared;
  } cases[] = {
      {"/cookie", "max-age=600", 1, false},
      {"/cookie2", "max-age=600", 1, false},  // Set-Cookie2, the older spelling
      {"/public", "public, max-age=600", 1, true},
      {"/shared", "s-maxage=600", 1, true},
      {"/forced", "max-age=600", 2, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.path);
    CacheSettings settings;
    settings.refresh[0].cache = t.rule_cache;
    ASSERT_NO_FATAL_FAILURE(start(settings));
    OriginResponse resp = OriginResponse::text(200, "Welcome Alice, your token is 1234");
    const char* cookie_line = std::string(t.path) == "/cookie2" ? "Set-Cookie2" : "Set-Cookie";
    resp.headers = {{"Content-Type", "text/plain"},
                    {"Cache-Control", t.cache_control},
                    {cookie_line, "session=alice-secret; Path=/"}};
    origin_.on(t.path, resp);

    Reply alice = get(t.path);
    ASSERT_EQ(alice.code, CURLE_OK);
    EXPECT_TRUE(contains(alice.head, "session=alice-secret")) << alice.head;
    for (int other = 0; other < 2; ++other) {
      ProxyClient someone_else(daemon_->port());
      Reply r = someone_else.fetch(url(t.path));
      ASSERT_EQ(r.code, CURLE_OK);
      EXPECT_EQ(r.header("X-Cache"), t.shared ? kHit : kMiss) << r.head;
      // A stored copy never replays the cookie; a fresh answer carries the origin's own.
      if (t.shared) {
        EXPECT_FALSE(contains(r.head, "alice-secret")) << r.head;
      }
    }
    EXPECT_EQ(seen(t.path).size(), t.shared ? 1u : 3u);
    TearDown();
  }
}

TEST_F(CacheTest, VaryingObjectIsServedOnlyToMatchingRequests) {
  ASSERT_NO_FATAL_FAILURE(start());
  origin_.on("/vary", [](const OriginRequest& req) {
    std::string lang = req.header("Accept-Language");
    OriginResponse r = OriginResponse::text(200, "page in [" + lang + "]");
    r.headers.emplace_back("Cache-Control", "max-age=600");
    r.headers.emplace_back("Vary", "Accept-Language");
    return r;
  });
  const std::string en = "Accept-Language: en";
  EXPECT_EQ(get("/vary", {en}).body, "page in [en]");
  Reply again = get("/vary", {en});
  EXPECT_EQ(again.body, "page in [en]");
  EXPECT_EQ(again.header("X-Cache"), kHit);
  EXPECT_EQ(seen("/vary").size(), 1u);

  const struct {
    std::vector<std::string> request;
    std::string body;
  } others[] = {
      {{"Accept-Language: fr"}, "page in [fr]"},
      {{}, "page in []"},
      {{"Accept-Language: en-GB"}, "page in [en-GB]"},
  };
  for (const auto& o : others) {
    size_t before = seen("/vary").size();
    Reply r = get("/vary", o.request);
    EXPECT_EQ(r.body, o.body);
    EXPECT_EQ(seen("/vary").size(), before + 1) << o.body << " was answered with another variant";
  }
  // Whichever variants were kept, each answer is the one for its own language.
  EXPECT_EQ(get("/vary", {en}).body, "page in [en]");
  EXPECT_EQ(get("/vary", {"Accept-Language: fr"}).body, "page in [fr]");
}

// Several variants of one URL are kept side by side: requests for either are served from the
// cache in turn, and an unsafe request drops them all.
TEST_F(CacheTest, VariantsOfOneUrlAreKeptSideBySide) {
  ASSERT_NO_FATAL_FAILURE(start());
  origin_.on("/variants", [](const OriginRequest& req) {
    OriginResponse r =
        OriginResponse::text(200, req.method + " page in [" + req.header("Accept-Language") + "]");
    r.headers.emplace_back("Cache-Control", "max-age=600");
    r.headers.emplace_back("Vary", "Accept-Language");
    return r;
  });
  const std::vector<std::string> languages = {"en", "de"};
  for (const std::string& lang : languages)
    ASSERT_EQ(get("/variants", {"Accept-Language: " + lang}).body, "GET page in [" + lang + "]");
  for (int round = 0; round < 2; ++round) {
    for (const std::string& lang : languages) {
      Reply r = get("/variants", {"Accept-Language: " + lang});
      EXPECT_EQ(r.body, "GET page in [" + lang + "]") << lang;
      EXPECT_EQ(r.header("X-Cache"), kHit) << lang << " round " << round;
    }
  }
  EXPECT_EQ(seen("/variants").size(), languages.size()) << "a variant pushed out another";

  ASSERT_EQ(client_->fetch(url("/variants"), {}, "POST", "x").status, 200);
  const size_t before = seen("/variants").size();
  for (const std::string& lang : languages)
    EXPECT_EQ(get("/variants", {"Accept-Language: " + lang}).header("X-Cache"), kMiss) << lang;
  EXPECT_EQ(seen("/variants").size(), before + languages.size()) << "a variant outlived the POST";
}

// A request with Authorization: its response is stored, and shared, only when the response says
// it may be (public, s-maxage, must-revalidate); a stored response without that never answers a
// request with Authorization.
TEST_F(CacheTest, CredentialsShareOnlyWhatTheResponseAllows) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string alice = "Authorization: Basic YWxpY2U6cA==";
  const std::string bob = "Authorization: Basic Ym9iOnA=";
  struct Case {
    const char* name;
    const char* cache_control;
    std::vector<std::string> first;  // the request that stores it
    bool shared;  // later requests, with other credentials or none, are served from the cache
  };
  const Case cases[] = {
      {"public", "public, max-age=600", {alice}, true},
      {"s-maxage", "s-maxage=600", {alice}, true},
      {"must-revalidate", "max-age=600, must-revalidate", {alice}, true},
      {"max-age-only", "max-age=600", {alice}, false},
      {"stored-without-credentials", "max-age=600", {}, false},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/auth/") + c.name;
    serve(path, "body of " + path, fixed({{"Cache-Control", c.cache_control}, {"ETag", "\"a\""}}));
    ASSERT_EQ(get(path, c.first).body, "body of " + path) << c.name;
    for (const std::vector<std::string>& later :
         {std::vector<std::string>{bob}, std::vector<std::string>{}}) {
      const size_t before = seen(path).size();
      Reply r = get(path, later);
      EXPECT_EQ(r.body, "body of " + path) << c.name;
      // A response stored from a request without credentials is everybody's.
      const bool hit = c.shared || (c.first.empty() && later.empty());
      EXPECT_EQ(r.header("X-Cache"), hit ? kHit : kMiss) << c.name << " " << joined(later);
      EXPECT_EQ(seen(path).size(), before + (hit ? 0 : 1)) << c.name << " " << joined(later);
    }
  }
}

// ---------------------------------------------------------------- invalidation

TEST_F(CacheTest, SuccessfulUnsafeRequestDropsTheStoredObject) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    const std::string path = std::string("/inv/") + method;
    auto version = std::make_shared<std::atomic<int>>(1);
    origin_.on(path, [version, path](const OriginRequest& req) {
      if (req.method != "GET") {
        ++*version;
        return OriginResponse::text(200, "changed");
      }
      OriginResponse r = OriginResponse::text(200, path + " v" + std::to_string(*version));
      r.headers.emplace_back("Cache-Control", "max-age=600");
      return r;
    });
    EXPECT_EQ(get(path).body, path + " v1") << method;
    EXPECT_EQ(get(path).header("X-Cache"), kHit) << method;
    Reply unsafe = client_->fetch(url(path), {}, method, "data");
    ASSERT_EQ(unsafe.code, CURLE_OK) << method;
    EXPECT_EQ(unsafe.body, "changed") << method;
    Reply after = get(path);
    EXPECT_EQ(after.body, path + " v2") << method << ": the stale object was served";
    EXPECT_EQ(seen(path).size(), 3u) << method;
  }
}

TEST_F(CacheTest, UnsafeRequestDropsTheObjectsItsResponseNamesOnTheSameHost) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string port = std::to_string(origin_.port());
  origin_.on_default([](const OriginRequest& req) {
    OriginResponse r = OriginResponse::text(200, "object " + req.path);
    r.headers.emplace_back("Cache-Control", "max-age=600");
    return r;
  });
  OriginResponse created = OriginResponse::text(201, "created");
  created.headers.emplace_back("Location", "http://127.0.0.1:" + port + "/named/location");
  created.headers.emplace_back("Content-Location", "/named/content");
  origin_.on("/form", created);
  OriginResponse elsewhere = OriginResponse::text(201, "created");
  elsewhere.headers.emplace_back("Location", "http://localhost:" + port + "/named/other-host");
  origin_.on("/form-elsewhere", elsewhere);
  // Another spelling of a URL names the same object.
  OriginResponse spelled = OriginResponse::text(201, "created");
  spelled.headers.emplace_back("Location", "http://127.1.:" + port + "/named/x/../%73pelled");
  origin_.on("/form-spelled", spelled);

  const std::string urls[] = {url("/named/location"), url("/named/content"),
                              "http://localhost:" + port + "/named/other-host",
                              url("/named/spelled")};
  for (const std::string& u : urls) {
    client_->fetch(u);
    ASSERT_EQ(client_->fetch(u).header("X-Cache"), kHit) << u;
  }
  ASSERT_EQ(client_->fetch(url("/form"), {}, "POST", "x").status, 201);
  ASSERT_EQ(client_->fetch(url("/form-elsewhere"), {}, "POST", "x").status, 201);
  ASSERT_EQ(client_->fetch(url("/form-spelled"), {}, "POST", "x").status, 201);

  EXPECT_EQ(client_->fetch(urls[0]).header("X-Cache"), kMiss) << "Location kept";
  EXPECT_EQ(client_->fetch(urls[1]).header("X-Cache"), kMiss) << "Content-Location kept";
  // A response from one host may not drop another host's objects.
  EXPECT_EQ(client_->fetch(urls[2]).header("X-Cache"), kHit) << "another host's object dropped";
  EXPECT_EQ(seen("/named/location").size(), 2u);
  EXPECT_EQ(seen("/named/content").size(), 2u);
  EXPECT_EQ(seen("/named/other-host").size(), 1u);
  EXPECT_EQ(client_->fetch(urls[3]).header("X-Cache"), kMiss) << "a spelled Location kept";
  EXPECT_EQ(seen("/named/spelled").size(), 2u);
}

// ---------------------------------------------------------------- interim responses

TEST_F(CacheTest, EarlyHintsReachTheClientAndAreNeverStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string body = "final body";
  OriginResponse resp;
  resp.raw =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=600\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  origin_.on("/hints", resp);
  const std::string request = "GET " + url("/hints") +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_.port()) +
                              "\r\nConnection: close\r\n\r\n";

  std::string first = qvtest::exchange(daemon_->port(), request);
  EXPECT_EQ(qvtest::status_line(first), "HTTP/1.1 103 Early Hints") << first;
  EXPECT_TRUE(contains(first, "\r\nLink: </a.css>; rel=preload\r\n")) << first;
  size_t final_at = first.find("\r\n\r\nHTTP/1.1 200 ");
  ASSERT_NE(final_at, std::string::npos) << first;
  EXPECT_EQ(qvtest::body_of(first.substr(final_at + 4)), body) << first;

  std::string second = qvtest::exchange(daemon_->port(), request);
  EXPECT_EQ(qvtest::status_line(second), "HTTP/1.1 200 OK") << second;
  EXPECT_FALSE(contains(second, " 103 ")) << second;
  EXPECT_EQ(qvtest::body_of(second), body);
  EXPECT_TRUE(contains(second, "X-Cache: " + kHit)) << second;
  EXPECT_EQ(seen("/hints").size(), 1u);
}

// ---------------------------------------------------------------- size limits

TEST_F(CacheTest, ObjectsOutsideTheSizeLimitsAreNotKept) {
  CacheSettings cache;
  cache.min_size = "1K";
  cache.max_size = "64K";
  ASSERT_NO_FATAL_FAILURE(start(cache));
  const struct {
    uint64_t size;
    bool kept;
  } cases[] = {{10, false}, {8 * 1024, true}, {100 * 1024, false}, {3 * 1024 * 1024, false}};
  for (const auto& c : cases) {
    const std::string path = "/size/" + std::to_string(c.size);
    PathBody body(path, c.size);
    OriginResponse resp = OriginResponse::text(200, "", "application/octet-stream");
    resp.headers.emplace_back("Cache-Control", "max-age=600");
    resp.generated_size = c.size;
    resp.fill = [body](uint64_t at, char* out, size_t n) { body.fill(at, out, n); };
    origin_.on(path, resp);
    for (int i = 0; i < 2; ++i) {
      Reply r = get(path);
      ASSERT_EQ(r.code, CURLE_OK) << path;
      EXPECT_EQ(r.body, body.whole()) << path;
    }
    EXPECT_EQ(seen(path).size(), c.kept ? 1u : 2u) << path;
  }
}

// ---------------------------------------------------------------- concurrent readers

struct Download {
  Reply reply;
  std::atomic<size_t> received{0};
};

size_t count_and_collect(char* data, size_t size, size_t n, void* arg) {
  auto* d = static_cast<Download*>(arg);
  d->reply.body.append(data, size * n);
  d->received += size * n;
  return size * n;
}

void download(int proxy_port, const std::string& url, Download& d) {
  // The body goes through the counter, so that the test sees it arrive.
  Reply r = qvtest::proxy_fetch(qvtest::loopback_proxy(proxy_port), url, [&](CURL* h) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 90L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_and_collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  });
  r.body = std::move(d.reply.body);
  d.reply = std::move(r);
}

TEST_F(CacheTest, ThreeClientsReadAnObjectWhileItIsStillArriving) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint64_t kSize = 8 << 20;
  constexpr uint64_t kHalf = 4 << 20;
  const PathBody body("/large", kSize);
  auto gate = std::make_shared<qvtest::Gate>();
  OriginResponse resp = OriginResponse::text(200, "", "application/octet-stream");
  resp.headers.emplace_back("Cache-Control", "max-age=600");
  resp.generated_size = kSize;
  // The origin sends the first half, then holds the rest back until the test opens the gate.
  resp.fill = [body, gate](uint64_t at, char* out, size_t n) {
    if (at >= kHalf) gate->wait_open(std::chrono::seconds(60));
    body.fill(at, out, n);
  };
  origin_.on("/large", resp);

  Download d[3];
  std::vector<std::thread> clients;
  clients.emplace_back(download, daemon_->port(), url("/large"), std::ref(d[0]));
  bool half_sent = qvtest::eventually([&] { return gate->waiting() > 0; }, 20);
  EXPECT_TRUE(half_sent) << "the origin never got to the second half";
  for (int i = 1; i < 3; ++i)
    clients.emplace_back(download, daemon_->port(), url("/large"), std::ref(d[i]));
  bool joined_early =
      qvtest::eventually([&] { return d[1].received > 0 && d[2].received > 0; }, 10);
  const size_t early[] = {d[0].received, d[1].received, d[2].received};
  gate->open();
  for (std::thread& t : clients) t.join();

  EXPECT_TRUE(joined_early) << "the later readers got nothing while the object was arriving: "
                            << early[1] << " and " << early[2] << " bytes";
  const std::string expected = body.whole();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d[i].reply.code, CURLE_OK) << "client " << i;
    EXPECT_EQ(d[i].reply.status, 200) << "client " << i;
    EXPECT_EQ(d[i].reply.body.size(), expected.size()) << "client " << i;
    EXPECT_TRUE(d[i].reply.body == expected) << "client " << i << " got different bytes";
  }
  EXPECT_EQ(seen("/large").size(), 1u) << "the origin was asked more than once";

  Reply later = get("/large");
  EXPECT_EQ(later.header("X-Cache"), kHit);
  EXPECT_TRUE(later.body == expected);
  EXPECT_EQ(seen("/large").size(), 1u);
}

// ---------------------------------------------------------------- cleaning

OriginServer::Handler path_bodies(uint64_t size) {
  return [size](const OriginRequest& req) {
    PathBody body(req.path, size);
    OriginResponse r = OriginResponse::text(200, "", "application/octet-stream");
    r.headers.emplace_back("Cache-Control", "max-age=600");
    r.generated_size = size;
    r.fill = [body](uint64_t at, char* out, size_t n) { body.fill(at, out, n); };
    return r;
  };
}

TEST_F(CacheTest, SmallMemoryBudgetKeepsResidentMemoryBounded) {
  CacheSettings cache;
  cache.memory_size = "1M";
  cache.memory_free_extra = "256K";
  cache.clean_interval = 1;
  qvtest::SanitizerQuarantineOff quarantine_off;
  ASSERT_NO_FATAL_FAILURE(start(cache));
  constexpr uint64_t kObject = 64 * 1024;
  origin_.on_default(path_bodies(kObject));
  auto fetch_checked = [&](const std::string& path) {
    Reply r = get(path);
    ASSERT_EQ(r.code, CURLE_OK) << path;
    ASSERT_TRUE(r.body == PathBody(path, kObject).whole()) << path;
  };

  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(fetch_checked("/warm/" + std::to_string(i)));
  const long baseline = daemon_->memory_kb("VmRSS");
  ASSERT_GT(baseline, 0);
  // 600 objects of 64 KiB: 37.5 MiB against a budget of 1 MiB.
  for (int i = 0; i < 600; ++i) ASSERT_NO_FATAL_FAILURE(fetch_checked("/m/" + std::to_string(i)));

  // Cleaning runs at most once a second and only when the cache is used: keep using it.
  long rss = 0;
  int extra = 0;
  bool bounded = qvtest::eventually(
      [&] {
        fetch_checked("/settle/" + std::to_string(extra++));
        rss = daemon_->memory_kb("VmRSS");
        return rss - baseline < 12 * 1024;
      },
      30);
  EXPECT_TRUE(bounded) << "resident " << rss << " kB, " << baseline << " kB before filling";

  // The oldest objects had to go to make room.
  ASSERT_NO_FATAL_FAILURE(fetch_checked("/m/0"));
  EXPECT_EQ(seen("/m/0").size(), 2u);
  // What is still kept is served intact.
  // And the cache goes on keeping what is asked for now.
  ASSERT_NO_FATAL_FAILURE(fetch_checked("/m/last"));
  EXPECT_EQ(get("/m/last").header("X-Cache"), kHit);
  EXPECT_EQ(seen("/m/last").size(), 1u);
}

TEST_F(CacheTest, SmallDiskStoreStaysNearItsLimit) {
  qvtest::TempDir store;
  CacheSettings cache;
  cache.clean_interval = 1;
  cache.stores.push_back(qvtest::disk_store(store.path(), "2M", "1M"));
  ASSERT_NO_FATAL_FAILURE(start(cache));
  constexpr uint64_t kObject = 64 * 1024;
  origin_.on_default(path_bodies(kObject));
  auto fetch_checked = [&](const std::string& path) {
    Reply r = get(path);
    ASSERT_EQ(r.code, CURLE_OK) << path;
    ASSERT_TRUE(r.body == PathBody(path, kObject).whole()) << path;
  };

  // 160 objects of 64 KiB: 10 MiB into a store of 2 MiB.
  for (int i = 0; i < 160; ++i) ASSERT_NO_FATAL_FAILURE(fetch_checked("/d/" + std::to_string(i)));
  EXPECT_GT(qvtest::store_usage(store.path()).files, 0u) << "nothing was written to the store";

  qvtest::StoreUsage usage;
  int extra = 0;
  bool near_limit = qvtest::eventually(
      [&] {
        fetch_checked("/settle/" + std::to_string(extra++));
        usage = qvtest::store_usage(store.path());
        return usage.bytes <= 3u << 20;  // the limit and one cleaning amount not yet freed
      },
      30);
  EXPECT_TRUE(near_limit) << usage.bytes << " bytes in " << usage.files << " files";

  // Dropped objects come from the origin again, intact.
  ASSERT_NO_FATAL_FAILURE(fetch_checked("/d/0"));
  EXPECT_EQ(seen("/d/0").size(), 2u);
}

// ---------------------------------------------------------------- journals

TEST_F(CacheTest, UnreadableJournalLinesAreSkippedAndLogged) {
  qvtest::TempDir store;
  const std::string base = "http://127.0.0.1:" + std::to_string(origin_.port());
  const std::string now = std::to_string(time(nullptr));
  const std::string rest = "\t" + now + "\t" + now + "\t0\t86400\t3600\t10\t0";
  const struct {
    std::string text;
    bool skipped;
  } lines[] = {
      {"", false},  // appended records start with a line feed
      {"this line is no record at all", true},
      {"128\t" + base + "/j/two-fields", true},
      {"flags\t" + base + "/j/words\tsize\tmtime\tatime", true},
      {"128\t" + base + "/j/huge\t99999999999999999999999" + rest, true},
      {"\x01\x02\xff\xfe\t\t\t\t\t", true},
      {"128\t" + std::string(20000, 'k') + "\t4096" + rest, true},
      // Well formed, but the file they stand for was never written.
      {"128\t../../outside\t4096" + rest, false},
      {"128\t" + base + "/j/missing\t4096" + rest, false},
  };
  std::string journal;
  for (const auto& line : lines) journal += line.text + "\n";
  store.write("journal", journal);

  CacheSettings cache;
  cache.stores.push_back(qvtest::disk_store(store.path()));
  ASSERT_NO_FATAL_FAILURE(start(cache));
  origin_.on_default([](const OriginRequest& req) {
    OriginResponse r = OriginResponse::text(200, "origin copy of " + req.path);
    r.headers.emplace_back("Cache-Control", "max-age=600");
    return r;
  });
  for (const char* path : {"/j/two-fields", "/j/words", "/j/huge", "/j/missing"}) {
    Reply r = get(path);
    ASSERT_EQ(r.code, CURLE_OK) << path;
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, std::string("origin copy of ") + path);
    EXPECT_EQ(seen(path).size(), 1u) << path;
    EXPECT_EQ(get(path).header("X-Cache"), kHit) << path << ": the cache stopped working";
  }
  const std::string log = daemon_->native_log();
  for (size_t i = 0; i < std::size(lines); ++i) {
    const std::string said =
        "journal " + store.file("journal") + ": line " + std::to_string(i + 1) + " skipped";
    EXPECT_EQ(contains(log, said), lines[i].skipped) << said << "\n" << log;
  }

  // The journal the proxy leaves behind holds its own records only.
  daemon_.reset();
  std::string left = qvtest::read_file(store.file("journal"));
  EXPECT_FALSE(contains(left, "no record at all")) << left;
  EXPECT_TRUE(contains(left, base + "/j/missing")) << left;
}

}  // namespace
