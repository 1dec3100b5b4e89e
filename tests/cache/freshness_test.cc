/*
 * Checks the HTTP caching rules. These cover freshness of stored responses, request directives
 * against stored objects, what may be stored and answered, stale use windows, merging of 304
 * heads, byte ranges, stored heads and validators. Heads are written as text and parsed with
 * http_header_parse_request or http_header_parse_response. object builds a CACHEMAP stored at
 * kStored under a refresh Rule and runs check_header at kStored plus age, which sets flags such as
 * CACHE_EXPIRED, CACHE_NOSTALE and CACHE_VIOLATION. Most tests are case tables whose boundary rows
 * sit one second apart, pinning exact lifetimes.
 */
#include "cache/freshness.h"

#include <gtest/gtest.h>

#include "cache/cachemap.h"
#include "http/header.h"

namespace {

// Every Date, Expires and Last-Modified in the cases is built as an exact offset from this one
// fixed second.
constexpr time_t kStored = 1700000000;  // when the test objects arrived

// Formats t in UTC through gmtime_r, in the form 'Sun, 06 Nov 1994 08:49:37 GMT' used by the
// literal dates below.
std::string http_date(time_t t) {
  struct tm parts {};
  gmtime_r(&t, &parts);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return buf;
}

// Every response carries Content-Length: 10 and reason 'X'. The caller's lines follow, and the
// final CRLF ends the head.
std::unique_ptr<HEADER> response(const std::string& lines, int code = 200) {
  std::string text =
      "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 10\r\n" + lines + "\r\n";
  return std::unique_ptr<HEADER>(http_header_parse_response(text));
}

std::unique_ptr<HEADER> request(const std::string& lines, const char* method = "GET") {
  std::string text = std::string(method) +
                     " http://example.org/x HTTP/1.1\r\nHost: example.org\r\n" + lines + "\r\n";
  return std::unique_ptr<HEADER>(http_header_parse_request(text));
}

// The defaults give a one-day cap on a response's own lifetime and a two-day cap on heuristic
// lifetimes. Cases override single fields with designated initializers.
struct Rule {
  unsigned lm_minimum = 0;
  unsigned maximum_age = 86400;
  unsigned heuristic_maximum_age = 172800;
  unsigned lm_factor = 10;
};

// An object stored at kStored with the given response lines, checked `age` seconds later.
std::unique_ptr<CACHEMAP> object(const std::string& lines, Rule rule, long age) {
  // The rule's four limits are copied into the object before check_header judges it as of kStored
  // plus age.
  auto o = std::make_unique<CACHEMAP>();
  o->header = response(lines);
  o->mtime = kStored;
  o->lm_minimum = rule.lm_minimum;
  o->maximum_age = rule.maximum_age;
  o->heuristic_maximum_age = rule.heuristic_maximum_age;
  o->lm_factor = rule.lm_factor;
  check_header(o.get(), kStored + age);
  return o;
}

// stale reads CACHE_EXPIRED alone. The other flags are read through object directly.
bool stale(const std::string& lines, Rule rule, long age) {
  return (object(lines, rule, age)->flags & CACHE_EXPIRED) != 0;
}

TEST(Freshness, LifetimeOfEachKindHoldsToTheSecond) {
  const std::string date = "Date: " + http_date(kStored) + "\r\n";
  struct Case {
    const char* what;
    std::string lines;
    Rule rule;
    long stale_at;  // fresh one second earlier
  } cases[] = {
      {"max-age under a longer maximum age", date + "Cache-Control: max-age=600\r\n", {}, 600},
      {"list syntax, any case, blanks", date + "Cache-Control: public ,  MAX-AGE=600\r\n", {}, 600},
      {"s-maxage wins over max-age",
       date + "Cache-Control: max-age=1000, s-maxage=100\r\n",
       {},
       100},
      {"s-maxage wins over Expires",
       date + "Cache-Control: s-maxage=50\r\nExpires: " + http_date(kStored + 500) + "\r\n",
       {},
       50},
      {"max-age wins over Expires",
       date + "Cache-Control: max-age=70\r\nExpires: " + http_date(kStored + 500) + "\r\n",
       {},
       70},
      {"Expires against Date", date + "Expires: " + http_date(kStored + 300) + "\r\n", {}, 300},
      {"Age already spent", date + "Age: 100\r\nCache-Control: max-age=600\r\n", {}, 500},
      {"arrived old by its Date",
       "Date: " + http_date(kStored - 200) + "\r\nCache-Control: max-age=600\r\n",
       {},
       400},
      {"maximum age caps the response's own lifetime",
       date + "Cache-Control: max-age=10000\r\n",
       {.maximum_age = 60},
       61},
      {"Last-Modified ten days old, factor 10: a day",
       date + "Last-Modified: " + http_date(kStored - 10 * 86400) + "\r\n",
       {},
       86400},
      {"heuristic lifetime capped",
       date + "Last-Modified: " + http_date(kStored - 10 * 86400) + "\r\n",
       {.heuristic_maximum_age = 3600},
       3601},
  };
  // Each lifetime is checked at stale_at - 1 (fresh) and at stale_at (stale), so a lifetime of L
  // stays fresh while age < L. For example, max-age=600 with Age: 100 leaves 500 s, and a Date 200
  // s before arrival leaves 400 s. Ten days since Last-Modified divided by factor 10 gives 86400.
  // The capped rows use 61 and 3601 because a capped lifetime is still fresh at an age equal to
  // the cap.
  for (const Case& c : cases) {
    EXPECT_FALSE(stale(c.lines, c.rule, c.stale_at - 1)) << c.what;
    EXPECT_TRUE(stale(c.lines, c.rule, c.stale_at)) << c.what;
  }
}

TEST(Freshness, ResponsesThatAreNeverFreshOrNeverServedStale) {
  const std::string date = "Date: " + http_date(kStored) + "\r\n";
  // With no expiry and no Last-Modified, nothing gives a lifetime, so the object is stale at age
  // 0. maximum_age 0 makes even max-age=600 stale.
  EXPECT_TRUE(stale(date, {}, 0)) << "no expiry, no Last-Modified";
  EXPECT_TRUE(stale(date + "Expires: 0\r\n", {}, 0)) << "an invalid Expires is already expired";
  EXPECT_TRUE(stale(date + "Cache-Control: max-age=600\r\n", {.maximum_age = 0}, 1))
      << "no rule: always stale";
  // no-cache makes the object expired at once and also sets CACHE_VIOLATION.
  auto no_cache = object(date + "Cache-Control: no-cache, max-age=600\r\n", {}, 1);
  EXPECT_TRUE(no_cache->flags & CACHE_EXPIRED);
  EXPECT_TRUE(no_cache->flags & CACHE_VIOLATION);
  // must-revalidate, proxy-revalidate and s-maxage leave a fresh object fresh but set
  // CACHE_NOSTALE. The strict max-stale case further down shows such an object is revalidated once
  // stale.
  for (const char* directive : {"must-revalidate", "proxy-revalidate", "s-maxage=600"}) {
    auto strict = object(date + "Cache-Control: max-age=600, " + directive + "\r\n", {}, 1);
    EXPECT_FALSE(strict->flags & CACHE_EXPIRED) << directive << " still fresh while fresh";
    EXPECT_TRUE(strict->flags & CACHE_NOSTALE) << directive;
  }
  // Age: 4000 already exceeds the 3600 heuristic cap at age 0, and Age: 100 exceeds maximum_age
  // 60. A Last-Modified only 10 s before arrival, against lm_minimum 60, makes the object stale at
  // 5 s despite max-age=600.
  EXPECT_TRUE(
      stale(date + "Age: 4000\r\nLast-Modified: " + http_date(kStored - 10 * 86400) + "\r\n",
            {.heuristic_maximum_age = 3600}, 0))
      << "the heuristic cap counts the age the response arrived with";
  EXPECT_TRUE(stale(date + "Age: 100\r\nCache-Control: max-age=10000\r\n", {.maximum_age = 60}, 0))
      << "the maximum age counts the age the response arrived with";
  EXPECT_TRUE(stale(
      date + "Cache-Control: max-age=600\r\nLast-Modified: " + http_date(kStored - 10) + "\r\n",
      {.lm_minimum = 60}, 5))
      << "modified too recently for the rule";
}

TEST(Freshness, RequestDirectivesAgainstTheStoredObject) {
  const std::string date = "Date: " + http_date(kStored) + "\r\n";
  const std::string fresh600 = date + "Cache-Control: max-age=600\r\n";
  const std::string strict = date + "Cache-Control: max-age=600, must-revalidate\r\n";
  struct Case {
    const char* request_lines;
    const std::string* response_lines;
    long age;
    bool revalidate;
  } cases[] = {
      {"", &fresh600, 10, false},
      {"", &fresh600, 650, true},
      {"Cache-Control: max-stale=100\r\n", &fresh600, 650, false},  // expired 50 s ago
      {"Cache-Control: max-stale=100\r\n", &fresh600, 700, false},  // expired 100 s ago
      {"Cache-Control: max-stale=100\r\n", &fresh600, 750, true},   // expired 150 s ago
      {"Cache-Control: max-stale\r\n", &fresh600, 5000, false},
      {"Cache-Control: max-stale=100\r\n", &strict, 650, true},
      {"Cache-Control: no-cache\r\n", &fresh600, 10, true},
      {"Pragma: no-cache\r\n", &fresh600, 10, true},
      {"Cache-Control: max-age=0\r\n", &fresh600, 10, true},
      {"Cache-Control: max-age=30\r\n", &fresh600, 10, false},
      {"Cache-Control: max-age=30\r\n", &fresh600, 31, true},
      {"Cache-Control: min-fresh=100\r\n", &fresh600, 450, false},
      {"Cache-Control: min-fresh=100\r\n", &fresh600, 550, true},
      {"Cache-Control: no-cache, max-stale=1000\r\n", &fresh600, 650, true},
  };
  // revalidate is true when the stored copy may not answer the request as is. max-age=600 at age
  // 650 is 50 s past expiry, and max-stale=100 tolerates up to 100 s past: 650 and 700 are served,
  // 750 is not. Bare max-stale has no limit. min-fresh=100 needs 100 s of life left: 150 s remain
  // at age 450, 50 s at 550. A request max-age limits the object's age, not its lifetime. no-cache
  // overrides max-stale, and must-revalidate blocks max-stale.
  for (const Case& c : cases) {
    auto o = object(*c.response_lines, {}, c.age);
    auto r = request(c.request_lines);
    EXPECT_EQ(request_wants_validation(r.get(), o.get(), kStored + c.age), c.revalidate)
        << c.request_lines << " age " << c.age;
  }
}

TEST(Admission, WhatTheSharedCacheRulesForbidToStore) {
  struct Case {
    const char* request_lines;
    const char* response_lines;
    const char* refusal;
  } cases[] = {
      {"", "Cache-Control: max-age=60\r\n", ""},
      {"", "Cache-Control: no-store\r\n", "no-store"},
      {"", "Cache-Control: max-age=60, Private\r\n", "private"},
      {"", "Cache-Control: private=\"Set-Cookie\"\r\n", "private"},
      {"", "Vary: Accept-Encoding, *\r\n", "Vary: *"},
      {"Cache-Control: no-store\r\n", "", "request says no-store"},
      {"", "", "no expiry and no validator"},
      {"", "Cache-Control: public\r\n", "no expiry and no validator"},
      {"", "ETag: \"a\"\r\n", ""},
      {"", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", ""},
      {"", "Expires: 0\r\n", ""},
  };
  // storage_refusal returns an empty string when the response may be stored, otherwise a short
  // reason. 'private' is found in any case and with a field list, and a '*' anywhere in Vary
  // refuses. A response needs an expiry or a validator, and even an invalid Expires of 0 counts as
  // one.
  for (const Case& c : cases) {
    auto q = request(c.request_lines);
    auto r = response(c.response_lines);
    EXPECT_EQ(storage_refusal(q.get(), r.get()), c.refusal) << c.response_lines;
  }
}

TEST(Admission, CacheableRequestsAndResponses) {
  struct RequestCase {
    std::string lines;
    const char* method;
    bool stored;    // its response may be stored
    bool answered;  // a stored object may answer it
  };
  // stored is what cacheable says of the request, answered what answerable_from_cache says. POST
  // is neither. HEAD and Range requests may be answered from the cache, but their responses are
  // not stored. Authorization alone does not refuse either.
  const RequestCase requests[] = {
      {"", "GET", true, true},
      {"", "POST", false, false},
      {"", "HEAD", false, true},
      // The response decides whether it may be shared (storage_refusal, hit_check).
      {"Authorization: Basic eDp5\r\n", "GET", true, true},
      {"Range: bytes=0-1\r\n", "GET", false, true},
  };
  for (const RequestCase& c : requests) {
    auto q = request(c.lines, c.method);
    EXPECT_EQ(cacheable(q.get()), c.stored) << c.method << " " << c.lines;
    EXPECT_EQ(answerable_from_cache(q.get()), c.answered) << c.method << " " << c.lines;
  }
  // Credentials in the URL's user part make the request neither storable nor answerable.
  std::unique_ptr<HEADER> url_credentials(
      http_header_parse_request("GET http://u:p@example.org/x HTTP/1.1\r\n\r\n"));
  ASSERT_NE(url_credentials, nullptr);
  EXPECT_FALSE(cacheable(url_credentials.get()));
  EXPECT_FALSE(answerable_from_cache(url_credentials.get()));

  struct ResponseCase {
    const char* head;
    bool stored;
  };
  // 404 and 501 are stored without freshness lines, while 202 needs an explicit max-age. 500 with
  // Expires and 403 with public are stored. 206, 304 and this 302 are refused, as are heads with
  // no known length, chunked or lacking Content-Length. 204 and Content-Length: 0 need no body.
  const ResponseCase responses[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true},
      {"HTTP/1.1 404 X\r\nContent-Length: 10\r\n\r\n", true},
      {"HTTP/1.1 501 X\r\nContent-Length: 10\r\n\r\n", true},
      {"HTTP/1.1 204 X\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 202 X\r\nContent-Length: 10\r\n\r\n", false},
      {"HTTP/1.1 202 X\r\nContent-Length: 10\r\nCache-Control: max-age=5\r\n\r\n", true},
      {"HTTP/1.1 500 X\r\nContent-Length: 10\r\nExpires: 0\r\n\r\n", true},
      {"HTTP/1.1 403 X\r\nContent-Length: 10\r\nCache-Control: public\r\n\r\n", true},
      {"HTTP/1.1 206 X\r\nContent-Length: 10\r\nCache-Control: max-age=5\r\n\r\n", false},
      {"HTTP/1.1 304 X\r\nCache-Control: max-age=5\r\n\r\n", false},
      {"HTTP/1.1 302 X\r\nContent-Length: 10\r\nLocation: /y\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\n", false},
  };
  for (const ResponseCase& c : responses) {
    std::unique_ptr<HEADER> r(http_header_parse_response(c.head));
    ASSERT_NE(r, nullptr) << c.head;
    EXPECT_EQ(cacheable(r.get()), c.stored) << c.head;
  }
}

TEST(Admission, CredentialsNeedAResponseThatMayBeShared) {
  const struct {
    const char* response_lines;
    bool shared;
  } cases[] = {
      {"Cache-Control: max-age=60\r\n", false},
      {"Cache-Control: public, max-age=60\r\n", true},
      {"Cache-Control: s-maxage=60\r\n", true},
      {"Cache-Control: max-age=60, must-revalidate\r\n", true},
      {"Cache-Control: max-age=60, proxy-revalidate\r\n", false},
  };
  // When the request carries Authorization, the response must be one that may be shared. public,
  // s-maxage or must-revalidate allow it; plain max-age and proxy-revalidate do not, and the
  // refusal text names the credentials.
  auto q = request("Authorization: Basic eDp5\r\n");
  for (const auto& c : cases) {
    auto r = response(c.response_lines);
    EXPECT_EQ(shared_with_credentials(r.get()), c.shared) << c.response_lines;
    EXPECT_EQ(storage_refusal(q.get(), r.get()), c.shared ? "" : "request carries credentials")
        << c.response_lines;
  }
}

TEST(Freshness, AgeListOrParametersCountByTheFirstValidValue) {
  const struct {
    const char* age;
    bool stale;  // max-age=600, checked at once
  } cases[] = {
      {"700", true},    {"700, 10", true}, {"10, 700", false},      {"700;src=a", true},
      {"x, 700", true}, {"x", false},      {" 700 ;a=1 , 3", true}, {"-700", false},
  };
  // Only the first valid Age value counts: '700, 10' means 700 and is stale, '10, 700' means 10
  // and is fresh. Invalid entries such as 'x' are skipped, and ';' parameters and blanks are
  // ignored. A lone 'x' or '-700' leaves no age, so the object stays fresh.
  for (const auto& c : cases) {
    EXPECT_EQ(stale(std::string("Cache-Control: max-age=600\r\nAge: ") + c.age + "\r\n", Rule{}, 0),
              c.stale)
        << c.age;
  }
}

TEST(Freshness, StaleUseWindows) {
  struct Case {
    const char* lines;
    const char* request_lines;
    long age;  // seconds after storing
    StaleUse use;
    bool allowed;
  };
  const StaleUse error = StaleUse::on_error;
  const StaleUse behind = StaleUse::while_revalidating;
  const Case cases[] = {
      {"Cache-Control: max-age=10, stale-if-error=60\r\n", "", 70, error, true},
      {"Cache-Control: max-age=10, stale-if-error=60\r\n", "", 71, error, false},
      {"Cache-Control: max-age=10, stale-if-error=60\r\n", "", 30, behind, false},
      {"Cache-Control: max-age=10, stale-while-revalidate=60\r\n", "", 30, behind, true},
      {"Cache-Control: max-age=10, stale-while-revalidate=60\r\n", "", 71, behind, false},
      {"Cache-Control: max-age=10\r\n", "Cache-Control: stale-if-error=60\r\n", 30, error, true},
      {"Cache-Control: max-age=10\r\n", "Cache-Control: stale-if-error=60\r\n", 30, behind, false},
      {"Cache-Control: max-age=10, stale-if-error=60, must-revalidate\r\n", "", 30, error, false},
      {"Cache-Control: max-age=10, stale-if-error=60, proxy-revalidate\r\n", "", 30, error, false},
      {"Cache-Control: s-maxage=10, stale-if-error=60\r\n", "", 30, error, false},
      {"Cache-Control: no-cache, stale-while-revalidate=60\r\n", "", 30, behind, false},
  };
  // stale-if-error=60 on max-age=10 allows use on error up to age 70, 60 s past expiry, but not at
  // 71. It does not allow use while revalidating, which needs stale-while-revalidate. A request's
  // stale-if-error opens the error window too. must-revalidate, proxy-revalidate and s-maxage
  // close it, and no-cache closes stale-while-revalidate.
  for (const Case& c : cases) {
    auto o = object(c.lines, Rule{}, c.age);
    auto q = request(c.request_lines);
    EXPECT_EQ(stale_use_allowed(q.get(), o.get(), kStored + c.age, c.use), c.allowed)
        << c.lines << c.request_lines << c.age;
  }
}

TEST(UpdatedHead, TheConfirmingAnswersFieldsReplaceTheStoredOnes) {
  auto q = request("");
  auto stored = response(
      "Cache-Control: max-age=1\r\nETag: \"a\"\r\nX-Kept: 1\r\nX-Twice: old1\r\n"
      "X-Twice: old2\r\n");
  std::unique_ptr<HEADER> answer(http_header_parse_response(
      "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=600\r\nX-Twice: new\r\n"
      "Content-Length: 99\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
      "Set-Cookie: a=b\r\nX-Added: yes\r\n\r\n"));
  ASSERT_NE(answer, nullptr);
  // updated_head_text merges the stored 200 head with the 304 answer. The status and
  // Content-Length stay the stored ones, and a field the answer sends replaces every stored line
  // of that name, such as both X-Twice lines. Stored-only fields stay and new ones are added. The
  // answer's Keep-Alive, the field named by Connection, and Set-Cookie are dropped.
  const std::string text = updated_head_text(q.get(), stored.get(), answer.get());
  std::unique_ptr<HEADER> merged(http_header_parse_response(text));
  ASSERT_NE(merged, nullptr) << text;
  EXPECT_EQ(merged->code, 200) << text;
  EXPECT_EQ(merged->content_length, 10u) << text;
  EXPECT_EQ(merged->cache_control, "max-age=600") << text;
  ASSERT_NE(head_line(merged.get(), "X-Kept"), nullptr) << text;
  ASSERT_NE(head_line(merged.get(), "X-Added"), nullptr) << text;
  EXPECT_EQ(text.find("old1"), std::string::npos) << text;
  EXPECT_EQ(text.find("old2"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Twice: new\r\n"), std::string::npos) << text;
  for (const char* gone : {"X-Hop", "Keep-Alive", "Set-Cookie", "99"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
}

TEST(UpdatedHead, HeadAnswerMatchesByTheStrongestValidatorBoth) {
  const struct {
    const char* stored;
    const char* head;
    bool matches;
  } cases[] = {
      {"ETag: \"a\"\r\n", "ETag: \"a\"\r\n", true},
      {"ETag: \"a\"\r\n", "ETag: \"b\"\r\n", false},
      {"ETag: \"a\"\r\n", "", false},
      {"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", true},
      {"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       "Last-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n", false},
      {"", "", true},
  };
  // A HEAD answer matches when its ETag equals the stored one, or when both carry the same
  // Last-Modified. A stored ETag missing from the answer is a mismatch. Two heads without
  // validators match, but not when their status codes differ.
  for (const auto& c : cases) {
    auto stored = response(c.stored);
    auto head = response(c.head);
    EXPECT_EQ(head_response_matches(stored.get(), head.get()), c.matches) << c.stored << c.head;
  }
  EXPECT_FALSE(head_response_matches(response("").get(), response("", 404).get()));
}

TEST(Ranges, SingleRangesArePartsAndTheRestTheWholeBody) {
  auto stored = response("ETag: \"r\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  using Kind = ByteRange::Kind;
  struct Case {
    std::string lines;
    size_t length;
    Kind kind;
    size_t first;
    size_t last;
  };
  const Case cases[] = {
      {"Range: bytes=0-99\r\n", 1000, Kind::part, 0, 99},
      {"Range: bytes=990-\r\n", 1000, Kind::part, 990, 999},
      {"Range: bytes=-10\r\n", 1000, Kind::part, 990, 999},
      {"Range: bytes=-5000\r\n", 1000, Kind::part, 0, 999},
      {"Range: bytes=500-5000\r\n", 1000, Kind::part, 500, 999},
      {"Range: BYTES=1-1\r\n", 1000, Kind::part, 1, 1},
      {"Range: bytes = 1-1\r\n", 1000, Kind::whole, 0, 0},
      {"Range: bytes=1000-\r\n", 1000, Kind::unsatisfiable, 0, 0},
      {"Range: bytes=-0\r\n", 1000, Kind::unsatisfiable, 0, 0},
      {"Range: bytes=0-0\r\n", 0, Kind::unsatisfiable, 0, 0},
      {"Range: bytes=5-1\r\n", 1000, Kind::whole, 0, 0},
      {"Range: bytes=0-1,5-6\r\n", 1000, Kind::whole, 0, 0},
      {"Range: bytes=a-b\r\n", 1000, Kind::whole, 0, 0},
      {"Range: bytes=+1-2\r\n", 1000, Kind::whole, 0, 0},
      {"Range: items=0-1\r\n", 1000, Kind::whole, 0, 0},
      {"Range: bytes=0-1\r\nIf-Range: \"r\"\r\n", 1000, Kind::part, 0, 1},
      {"Range: bytes=0-1\r\nIf-Range: W/\"r\"\r\n", 1000, Kind::whole, 0, 0},
      {"Range: bytes=0-1\r\nIf-Range: \"s\"\r\n", 1000, Kind::whole, 0, 0},
      {"Range: bytes=0-1\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 1000, Kind::part, 0, 1},
      {"Range: bytes=0-1\r\nIf-Range: Mon, 07 Nov 1994 08:49:37 GMT\r\n", 1000, Kind::whole, 0, 0},
  };
  // Only a single 'bytes=' range becomes a part, and the unit matches in any case. Suffix ranges
  // count from the end (-10 of 1000 is 990-999), and an end past the length is cut to length - 1.
  // Blanks around '=', reversed bounds, lists, non-digits, signs and other units fall back to the
  // whole body. A start at or past the length, '-0', or an empty body is unsatisfiable. If-Range
  // keeps the part only for the stored strong ETag or the exact Last-Modified date.
  for (const Case& c : cases) {
    auto q = request(c.lines);
    const ByteRange r = requested_range(q.get(), stored.get(), c.length);
    EXPECT_EQ(r.kind, c.kind) << c.lines;
    if (c.kind == Kind::part) {
      EXPECT_EQ(r.first, c.first) << c.lines;
      EXPECT_EQ(r.last, c.last) << c.lines;
    }
  }
}

TEST(StoredHead, KeepsNoLineOfOneConnectionOrOneUser) {
  auto q = request("Accept-Language: de\r\n");
  auto r = response(
      "Set-Cookie: session=secret\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
      "ETag: \"v1\"\r\nVary: Accept-Language\r\nX-Custom: kept\r\n");
  // stored_head_text drops Set-Cookie, Connection and Keep-Alive, keeps ETag and other fields, and
  // ends with one blank line. Because Vary names Accept-Language, the stored head then matches
  // only requests sending the original 'de', and not requests that omit the field.
  const std::string text = stored_head_text(q.get(), r.get());
  EXPECT_EQ(text.find("session=secret"), std::string::npos);
  EXPECT_EQ(text.find("Keep-Alive"), std::string::npos);
  EXPECT_EQ(text.find("Connection"), std::string::npos);
  EXPECT_NE(text.find("ETag: \"v1\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("X-Custom: kept\r\n"), std::string::npos);
  EXPECT_EQ(text.rfind("\r\n\r\n"), text.size() - 4);
  std::unique_ptr<HEADER> stored(http_header_parse_response(text));
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(variant_matches(request("Accept-Language: de\r\n").get(), stored.get()));
  EXPECT_FALSE(variant_matches(request("Accept-Language: fr\r\n").get(), stored.get()));
  EXPECT_FALSE(variant_matches(request("").get(), stored.get()));
}

TEST(Validators, ClientConditionalsAgainstTheStoredCopy) {
  auto stored = response("ETag: W/\"abc\"\r\nLast-Modified: " + http_date(kStored) + "\r\n");
  // If-None-Match matches a listed tag even though the stored one is weak, and '*' matches any
  // stored copy. If-Modified-Since matches when the stored Last-Modified is not after it, so one
  // second earlier fails.
  EXPECT_TRUE(
      client_validator_matches(request("If-None-Match: \"x\", \"abc\"\r\n").get(), stored.get()));
  EXPECT_TRUE(client_validator_matches(request("If-None-Match: *\r\n").get(), stored.get()));
  EXPECT_FALSE(client_validator_matches(request("If-None-Match: \"abd\"\r\n").get(), stored.get()));
  EXPECT_TRUE(client_validator_matches(
      request("If-Modified-Since: " + http_date(kStored) + "\r\n").get(), stored.get()));
  EXPECT_FALSE(client_validator_matches(
      request("If-Modified-Since: " + http_date(kStored - 1) + "\r\n").get(), stored.get()));
  // If-None-Match decides alone when both are sent.
  EXPECT_FALSE(client_validator_matches(
      request("If-None-Match: \"zz\"\r\nIf-Modified-Since: " + http_date(kStored) + "\r\n").get(),
      stored.get()));
}

TEST(Validators, RevalidationCarriesTheStoredValidatorsOnly) {
  auto stored = response("ETag: \"v2\"\r\nLast-Modified: " + http_date(kStored) + "\r\n");
  auto q = request("If-None-Match: \"client\"\r\nIf-Modified-Since: " + http_date(1) + "\r\n");
  // revalidation_headers replaces the client's conditionals with the stored ETag and
  // Last-Modified, leaving exactly one If-None-Match line.
  revalidation_headers(q.get(), stored.get());
  ASSERT_NE(head_line(q.get(), "If-None-Match"), nullptr);
  EXPECT_EQ(*head_line(q.get(), "If-None-Match"), "\"v2\"");
  EXPECT_EQ(q->if_modified_since, http_date(kStored));
  int tags = 0;
  for (const HTTP_HEADER& line : q->headers) tags += line.name == "If-None-Match";
  EXPECT_EQ(tags, 1);
}

}  // namespace
