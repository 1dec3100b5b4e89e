// The URL, MIME and header filters end to end: the real daemon with the sample configuration
// and the test's rules, libcurl as the browser and an origin server on loopback that records
// what reaches it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"
#include "raw_exchange.h"

namespace {

using qvtest::collect;
using qvtest::contains;
using qvtest::Daemon;
using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::remove_children;
using qvtest::Reply;
using qvtest::set_child;

// ---------------------------------------------------------------- configuration

using Fields = std::map<std::string, std::string>;

// One section's rules as the test writes them: (kind, fields), in order.
struct Rules {
  bool allow_first = false;
  std::string template_name;  // the URL and MIME filters' section template
  std::vector<std::pair<std::string, Fields>> rules;
};

struct Settings {
  Rules url;
  Rules mime;
  Rules header;
  std::string bypass;  // what the access rule lets the client skip
  std::string access = "proxy";
  std::string cportrange;  // ports CONNECT may reach; empty keeps the sample's
};

const std::vector<std::string> kUrlFields = {"enabled", "comment", "groups",      "profiles",
                                             "host",    "file",    "destination", "template"};
const std::vector<std::string> kMimeFields = {"enabled", "comment", "groups", "profiles",
                                              "host",    "file",    "mime",   "template"};
const std::vector<std::string> kHeaderFields = {"enabled", "comment", "groups",    "profiles",
                                                "name",    "value",   "applies_to"};

void rules_write(pugi::xml_node section, const Rules& r, const std::vector<std::string>& order,
                 bool has_template) {
  set_child(section, "enabled", "true");
  set_child(section, "allow_first", r.allow_first ? "true" : "false");
  if (has_template) set_child(section, "template", r.template_name);
  for (const char* kind : {"allow", "deny", "add"}) remove_children(section, kind);
  for (const auto& [kind, given] : r.rules) {
    Fields fields = given;
    fields.emplace("enabled", "true");
    fields.emplace("applies_to", "client");
    pugi::xml_node node = section.append_child(kind.c_str());
    for (const std::string& name : order) set_child(node, name.c_str(), fields[name]);
  }
}

std::string config_text(const Settings& s, int port, const qvtest::TempDir& dir) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  set_child(root.child("templates"), "directory", dir.path());
  remove_children(root.child("templates"), "template");
  remove_children(root.child("profiles"), "profile");
  pugi::xml_node listen = root.child("network").child("listen");
  set_child(listen, "port", std::to_string(port));
  set_child(listen, "address", "127.0.0.1");

  pugi::xml_node access = root.child("access");
  set_child(access, "allow_first", "true");
  remove_children(access, "allow");
  remove_children(access, "deny");
  pugi::xml_node rule = access.append_child("allow");
  const std::pair<const char*, std::string> fields[] = {
      {"enabled", "true"},        {"comment", "test client"},
      {"log", "false"},           {"groups", ""},
      {"interfaces", ""},         {"addresses", "127.0.0.1"},
      {"authenticate", "false"},  {"user", ""},
      {"password", ""},           {"access", s.access},
      {"bypass", s.bypass},       {"interface_user", ""},
      {"interface_password", ""}, {"add_profiles", ""},
  };
  for (const auto& [name, value] : fields) set_child(rule, name, value);
  if (!s.cportrange.empty()) {
    for (pugi::xml_node properties : root.child("general").children("properties"))
      set_child(properties, "cportrange", s.cportrange);
  }

  rules_write(root.child("url-filtering"), s.url, kUrlFields, true);
  rules_write(root.child("mime-filtering"), s.mime, kMimeFields, true);
  rules_write(root.child("header-filtering"), s.header, kHeaderFields, false);
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// ---------------------------------------------------------------- the browser

// One request through the proxy on a handle of the caller's (so that a test can keep its
// connection to the proxy alive); `extra` adds request settings.
Reply fetch(CURL* h, int proxy_port, const std::string& url,
            const std::function<void(CURL*)>& extra = nullptr) {
  return qvtest::proxy_fetch(qvtest::loopback_proxy(proxy_port), url, extra, h);
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() { curl_easy_cleanup(h); }
};

// ---------------------------------------------------------------- fixture

class ContentFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin.on("/private/x", OriginResponse::text(200, "private page"));
    origin.on("/private/public/x", OriginResponse::text(200, "public page"));
    origin.on("/video", OriginResponse::text(200, "video bytes", "video/mp4"));
    origin.on("/audio", OriginResponse::text(200, "audio bytes", "audio/mpeg"));
    origin.on("/text", OriginResponse::text(200, "<p>text</p>", "text/html"));
    // A browser takes the last valid type of a list: this is a video to it.
    origin.on("/listed", OriginResponse::text(200, "listed bytes", "text/plain,video/mp4"));
    OriginResponse untyped;
    untyped.body = "no type";
    origin.on("/untyped", untyped);
    OriginResponse powered = OriginResponse::text(200, "powered");
    powered.headers.emplace_back("X-Powered-By", "origin/1");
    powered.headers.emplace_back("X-Kept", "yes");
    origin.on("/powered", powered);
  }

  std::unique_ptr<Daemon> start(const Settings& s) {
    auto daemon =
        std::make_unique<Daemon>(dir, [&](int port) { return config_text(s, port, dir); });
    EXPECT_TRUE(daemon->ready());
    return daemon;
  }

  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(origin.port()) + path;
  }

  // Requests the origin saw for `path`.
  size_t seen(const std::string& path) const {
    const std::vector<OriginRequest> all = origin.requests();
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [&](const OriginRequest& r) { return r.path == path; }));
  }

  // The access and extended records of a request to `target`.
  static void expect_records(const Daemon& d, const std::string& target, const std::string& code,
                             const std::string& filter_and_reason) {
    qvtest::expect_records(d, {" " + code + " ", target, "DIRECT/quorvelin"},
                           {target, "\"" + filter_and_reason + "\""});
  }

  qvtest::TempDir dir;
  OriginServer origin;
};

// ---------------------------------------------------------------- URL filter

TEST_F(ContentFiltersTest, UrlFilterTable) {
  const Rules private_but_public = {
      false,
      "",
      {{"deny", {{"host", "^127\\.0\\.0\\.1$"}, {"file", "^/private"}}},
       {"allow", {{"file", "^/private/public/"}}}}};
  const Rules by_address = {
      false,
      "",
      {{"deny", {{"destination", "127.0.0.0-127.255.255.255"}, {"template", "noaccess"}}}}};
  struct Case {
    const char* what;
    Rules rules;
    std::string bypass;
    const char* host;
    const char* path;
    const char* page;  // the template of the block page; null when the request passes
    const char* body;  // of a request that passes
  } cases[] = {
      {"deny first: a deny match blocks", private_but_public, "", "127.0.0.1", "/private/x",
       "blocked", nullptr},
      {"deny first: a later allow match passes", private_but_public, "", "127.0.0.1",
       "/private/public/x", nullptr, "public page"},
      {"allow first without allow rules: the section's template",
       {true, "nofile", {}},
       "",
       "127.0.0.1",
       "/private/x",
       "nofile",
       nullptr},
      {"a destination range blocks by the address a name resolves to", by_address, "", "localhost",
       "/private/x", "noaccess", nullptr},
      {"the access rule's bypass letter f turns the filter off", by_address, "urlfilter",
       "localhost", "/private/x", nullptr, "private page"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Settings s;
    s.url = k.rules;
    s.bypass = k.bypass;
    auto daemon = start(s);
    const size_t before = seen(k.path);
    CurlHandle curl;
    const std::string target = url(k.host, k.path);
    Reply r = fetch(curl.h, daemon->port(), target);
    ASSERT_EQ(r.code, CURLE_OK);
    // A block goes out as the 403 its record holds: curl -f and package managers see it.
    EXPECT_EQ(r.status, k.page != nullptr ? 403 : 200);
    if (k.page != nullptr) {
      EXPECT_EQ(r.header("X-Template"), k.page);
      EXPECT_EQ(seen(k.path), before) << "a blocked request reached the origin";
      expect_records(*daemon, target, "TCP_DENIED/403", "url-filter -");
      const std::string native = daemon->native_log();
      EXPECT_TRUE(
          contains(native, std::string("url filter: [IP:127.0.0.1] blocked: ") + k.host + k.path))
          << native;
    } else {
      EXPECT_EQ(r.body, k.body);
      EXPECT_EQ(r.header("X-Template"), "");
    }
  }
}

// Requests no browser sends as they are (a browser would already have cleaned them up), written
// on a raw socket: every other spelling of a blocked path or host meets the rule written for the
// plain one, and the origin receives the form the rules judged.
TEST_F(ContentFiltersTest, EveryEncodedSpellingMeetsTheRuleWrittenForThePlainOne) {
  origin.on_default([](const OriginRequest&) { return OriginResponse::text(200, "fine"); });
  Settings s;
  s.access = "proxy,transparent,host,connect";
  s.cportrange = std::to_string(origin.port());
  s.url = {
      false,
      "",
      {{"deny", {{"comment", "by path"}, {"file", "^/r/secret"}}},
       {"deny", {{"comment", "by address"}, {"host", "^127\\.0\\.0\\.1$"}}},
       {"deny", {{"comment", "by name"}, {"host", "^localhost$"}, {"file", "^/(private|$)"}}}}};
  auto daemon = start(s);
  const std::string port = std::to_string(origin.port());
  const auto proxied = [&](const std::string& host, const std::string& path) {
    return "GET http://" + host + ":" + port + path + " HTTP/1.1\r\nHost: " + host + ":" + port +
           "\r\nConnection: close\r\n\r\n";
  };
  const auto transparent = [&](const std::string& host, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + port +
           "\r\nConnection: close\r\n\r\n";
  };
  const auto tunnel = [&](const std::string& host) {
    return "CONNECT " + host + ":" + port + " HTTP/1.1\r\nHost: " + host + ":" + port + "\r\n\r\n";
  };
  const char* const kBlockPage = "HTTP/1.1 403 Forbidden";
  struct Case {
    const char* what;
    std::string request;
    std::string status;       // the start of the status line
    std::string logged;       // what the native log names: the block, or the refusal's reason
    std::string origin_path;  // what the origin receives; "" when nothing may reach it
  } cases[] = {
      {"an escaped unreserved character", proxied("localhost", "/r/%73ecret"), kBlockPage,
       "blocked: localhost/r/secret", ""},
      {"a dot segment", proxied("localhost", "/r/./secret"), kBlockPage,
       "blocked: localhost/r/secret", ""},
      {"a repeated slash", proxied("localhost", "/r//secret"), kBlockPage,
       "blocked: localhost/r//secret", ""},
      {"a dot-dot segment", proxied("localhost", "/r/x/../secret"), kBlockPage,
       "blocked: localhost/r/secret", ""},
      {"an escaped dot-dot segment", proxied("localhost", "/r/x/%2e%2E/secret"), kBlockPage,
       "blocked: localhost/r/secret", ""},
      {"an encoded slash is data, as it is to the origin", proxied("localhost", "/r%2fsecret"),
       "HTTP/1.1 200 OK", "", "/r%2Fsecret"},
      {"an escaped path in a transparent request", transparent("localhost", "/r/%2e/%73ecret"),
       kBlockPage, "blocked: localhost/r/secret", ""},
      {"an address with two parts", proxied("127.1", "/x"), kBlockPage, "blocked: 127.0.0.1/x", ""},
      {"an address as one number", proxied("2130706433", "/x"), kBlockPage, "blocked: 127.0.0.1/x",
       ""},
      {"an octal address", proxied("0177.0.0.1", "/x"), kBlockPage, "blocked: 127.0.0.1/x", ""},
      {"an address with leading zeros", proxied("127.000.000.001", "/x"), kBlockPage,
       "blocked: 127.0.0.1/x", ""},
      {"a hex address", proxied("0x7f.0.0.1", "/x"), kBlockPage, "blocked: 127.0.0.1/x", ""},
      {"a short address in a Host line", transparent("127.1", "/x"), kBlockPage,
       "blocked: 127.0.0.1/x", ""},
      {"a tunnel to a short address", tunnel("127.1"), "HTTP/1.1 403", "blocked: 127.0.0.1/", ""},
      {"a name with the root's dot", proxied("localhost.", "/private/x"), kBlockPage,
       "blocked: localhost/private/x", ""},
      {"a name with the root's dot in a Host line", transparent("localhost.", "/private/x"),
       kBlockPage, "blocked: localhost/private/x", ""},
      {"a tunnel to a name with the root's dot", tunnel("localhost."), "HTTP/1.1 403",
       "blocked: localhost/", ""},
      {"a request that passes reaches the origin in the form the rules judged",
       proxied("LocalHost.", "/ok/%7e/./a//b/../c%3f?x=../%2e"), "HTTP/1.1 200 OK", "",
       "/ok/~/a//c%3F?x=../%2e"},
      {"a stray percent sign cannot be completed into an escape of a dot",
       proxied("localhost", "/ok/%%32%65%%32%65/r"), "HTTP/1.1 200 OK", "", "/ok/%252e%252e/r"},
      {"a numeric host that is no address", proxied("256.1.1.1", "/x"), "HTTP/1.1 400",
       "request refused with 400: invalid request target: numeric host name that is no IPv4 "
       "address",
       ""},
      {"a Host line that is no address", transparent("1.2.3.4.5", "/x"), "HTTP/1.1 400",
       "request refused with 400: invalid Host line: numeric host name that is no IPv4 address",
       ""},
      {"two trailing dots", proxied("localhost..", "/private/x"), "HTTP/1.1 400",
       "request refused with 400: invalid request target: empty label in the host name", ""},
      {"a dot segment behind an encoded slash", proxied("localhost", "/a/..%2Fr/secret"),
       "HTTP/1.1 400", "request refused with 400: dot segment hidden behind an encoded slash", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const size_t before = origin.requests().size();
    const std::string response = qvtest::exchange(daemon->port(), k.request);
    EXPECT_EQ(qvtest::status_line(response).substr(0, k.status.size()), k.status) << response;
    if (k.status == kBlockPage && k.origin_path.empty()) {
      EXPECT_TRUE(contains(response, "\r\nX-Template: blocked\r\n")) << response;
    }
    if (!k.logged.empty()) {
      EXPECT_TRUE(qvtest::eventually([&] { return contains(daemon->native_log(), k.logged); }))
          << daemon->native_log();
    }
    const std::vector<OriginRequest> seen_now = origin.requests();
    if (k.origin_path.empty()) {
      EXPECT_EQ(seen_now.size(), before) << "the request reached the origin";
      continue;
    }
    if (seen_now.size() != before + 1) {
      ADD_FAILURE() << "the origin saw " << seen_now.size() - before << " requests, not one";
      continue;
    }
    EXPECT_EQ(seen_now.back().target, k.origin_path);
    EXPECT_EQ(seen_now.back().header("Host"), "localhost:" + port);
    EXPECT_EQ(qvtest::body_of(response), "fine");
  }
}

// ---------------------------------------------------------------- MIME filter

TEST_F(ContentFiltersTest, MimeFilterTable) {
  const Rules no_video = {false, "", {{"deny", {{"mime", "^video/"}}}}};
  const Rules no_video_from_localhost = {
      false,
      "",
      {{"deny", {{"host", "^localhost$"}, {"mime", "^video/"}, {"template", "nofile"}}}}};
  const Rules text_only = {true, "", {{"allow", {{"mime", "^text/"}}}}};
  struct Case {
    const char* what;
    Rules rules;
    std::string bypass;
    const char* host;
    const char* path;
    const char* page;    // the template of the block page; null when the response passes
    const char* reason;  // the refusal's reason in the extended log
    const char* body;    // of a response that passes
  } cases[] = {
      {"a deny rule blocks video", no_video, "", "127.0.0.1", "/video", "blocked", "video/mp4",
       nullptr},
      {"audio passes the video rule", no_video, "", "127.0.0.1", "/audio", nullptr, nullptr,
       "audio bytes"},
      {"a rule for one host blocks video from it", no_video_from_localhost, "", "localhost",
       "/video", "nofile", "video/mp4", nullptr},
      {"and not from another", no_video_from_localhost, "", "127.0.0.1", "/video", nullptr, nullptr,
       "video bytes"},
      {"allow first: text passes", text_only, "", "127.0.0.1", "/text", nullptr, nullptr,
       "<p>text</p>"},
      {"allow first: a response without Content-Type is blocked", text_only, "", "127.0.0.1",
       "/untyped", "blocked", "(none)", nullptr},
      {"a list of types is judged by the one a browser uses", no_video, "", "127.0.0.1", "/listed",
       "blocked", "text/plain,video/mp4", nullptr},
      {"allow first: a text type in front of it lets nothing through", text_only, "", "127.0.0.1",
       "/listed", "blocked", "text/plain,video/mp4", nullptr},
      {"the access rule's bypass letter m turns the filter off", no_video, "mimefilter",
       "127.0.0.1", "/video", nullptr, nullptr, "video bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Settings s;
    s.mime = k.rules;
    s.bypass = k.bypass;
    auto daemon = start(s);
    CurlHandle curl;
    const std::string target = url(k.host, k.path);
    Reply r = fetch(curl.h, daemon->port(), target);
    ASSERT_EQ(r.code, CURLE_OK);
    // A block goes out as the 403 its record holds: curl -f and package managers see it.
    EXPECT_EQ(r.status, k.page != nullptr ? 403 : 200);
    if (k.page != nullptr) {
      EXPECT_EQ(r.header("X-Template"), k.page);
      EXPECT_FALSE(contains(r.body, "bytes")) << "the origin's body came through";
      expect_records(*daemon, target, "TCP_DENIED/403", std::string("mime-filter ") + k.reason);
      EXPECT_TRUE(contains(daemon->native_log(), std::string("mime filter: blocked: mime-type ") +
                                                     k.reason + " from " + k.host + k.path));
    } else {
      EXPECT_EQ(r.body, k.body);
    }
  }
}

TEST_F(ContentFiltersTest, AfterABlockedResponseTheClientsConnectionServesTheNextRequest) {
  Settings s;
  s.mime = {false, "", {{"deny", {{"mime", "^video/"}}}}};
  auto daemon = start(s);
  CurlHandle curl;
  Reply blocked = fetch(curl.h, daemon->port(), url("127.0.0.1", "/video"));
  EXPECT_EQ(blocked.header("X-Template"), "blocked");
  Reply next = fetch(curl.h, daemon->port(), url("127.0.0.1", "/audio"));
  EXPECT_EQ(next.body, "audio bytes");
  EXPECT_EQ(next.connects, 0) << "the block page ended the client's connection";
}

// ---------------------------------------------------------------- header filter

// What the origin received of one request through the proxy with the browser's own lines.
OriginRequest sent_through(const Daemon& d, OriginServer& origin, const std::string& target) {
  CurlHandle curl;
  curl_slist* lines = nullptr;
  lines = curl_slist_append(lines, "X-Custom: 1");
  lines = curl_slist_append(lines, "Accept: text/html");
  Reply r = fetch(curl.h, d.port(), target, [&](CURL* h) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, "qv-test/1.0");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines);
  });
  curl_slist_free_all(lines);
  EXPECT_EQ(r.body, "public page");
  return origin.last_request();
}

size_t position(const OriginRequest& r, const std::string& name) {
  for (size_t k = 0; k < r.headers.size(); ++k)
    if (r.headers[k].first == name) return k;
  return r.headers.size();
}

TEST_F(ContentFiltersTest, HeaderFilterTable) {
  struct Case {
    const char* what;
    Rules rules;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    const char* logged;  // a line of the native log; null for none
  } cases[] = {
      {"a denied User-Agent does not reach the server",
       {false, "", {{"deny", {{"name", "^User-Agent$"}}}}},
       {"X-Custom", "Accept", "Host"},
       {"User-Agent"},
       "header: removed: from client: User-Agent: qv-test/1.0"},
      {"a rule for server heads leaves requests alone",
       {false, "", {{"deny", {{"name", "^User-Agent$"}, {"applies_to", "server"}}}}},
       {"User-Agent", "X-Custom"},
       {},
       nullptr},
      {"allow first keeps only the allowed lines",
       {true, "", {{"allow", {{"name", "^(Host|Accept)$"}}}}},
       {"Host", "Accept"},
       {"User-Agent", "X-Custom"},
       "header: removed: from client: X-Custom: 1"},
      {"an add rule with an empty value adds nothing",
       {false, "", {{"add", {{"name", "X-Empty"}, {"value", ""}}}}},
       {"X-Custom", "User-Agent"},
       {"X-Empty"},
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Settings s;
    s.header = k.rules;
    auto daemon = start(s);
    OriginRequest got = sent_through(*daemon, origin, url("127.0.0.1", "/private/public/x"));
    for (const std::string& name : k.present) EXPECT_TRUE(got.has_header(name)) << name;
    for (const std::string& name : k.absent) EXPECT_FALSE(got.has_header(name)) << name;
    if (k.logged != nullptr) {
      EXPECT_TRUE(qvtest::eventually([&] { return contains(daemon->native_log(), k.logged); }))
          << daemon->native_log();
    }
  }
}

TEST_F(ContentFiltersTest, AddedLinesFollowTheKeptOnesAndTheAccessLogKeepsTheUserAgent) {
  Settings s;
  s.header = {false,
              "",
              {{"deny", {{"name", "^User-Agent$"}}},
               {"add", {{"name", "X-Added"}, {"value", "first"}}},
               {"add", {{"name", "DNT"}, {"value", "1"}}}}};
  auto daemon = start(s);
  OriginRequest got = sent_through(*daemon, origin, url("127.0.0.1", "/private/public/x"));
  EXPECT_EQ(got.header("X-Added"), "first");
  EXPECT_EQ(got.header("DNT"), "1");
  EXPECT_LT(position(got, "X-Custom"), position(got, "X-Added"));
  EXPECT_LT(position(got, "X-Added"), position(got, "DNT"));
  EXPECT_FALSE(got.has_header("User-Agent"));
  EXPECT_TRUE(qvtest::eventually([&] {
    return contains(daemon->extended_log(), "\"qv-test/1.0\"");
  })) << daemon->extended_log();
  EXPECT_TRUE(contains(daemon->native_log(), "header: added: to client: X-Added: first"));
}

TEST_F(ContentFiltersTest, AServerRuleRemovesResponseLinesAndKeepsTheBodyIntact) {
  Settings s;
  s.header = {false, "", {{"deny", {{"name", "^X-Powered-By$"}, {"applies_to", "server"}}}}};
  auto daemon = start(s);
  CurlHandle curl;
  Reply r = fetch(curl.h, daemon->port(), url("127.0.0.1", "/powered"));
  EXPECT_EQ(r.body, "powered");
  EXPECT_EQ(r.header("X-Powered-By"), "");
  EXPECT_EQ(r.header("X-Kept"), "yes");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_TRUE(
      contains(daemon->native_log(), "header: removed: from server: X-Powered-By: origin/1"));
}

// An interim answer is a head the client reads like any other: its lines pass the same rules.
TEST_F(ContentFiltersTest, AServerRuleAppliesToInterimHeadsToo) {
  OriginResponse hinted;
  hinted.raw =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nX-Tracking: hint-42\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Tracking: final-42\r\n"
      "Content-Length: 5\r\n\r\nfinal";
  origin.on("/hinted", hinted);
  Settings s;
  s.header = {false, "", {{"deny", {{"name", "^X-Tracking$"}, {"applies_to", "server"}}}}};
  auto daemon = start(s);
  const std::string answer = qvtest::exchange(
      daemon->port(), "GET " + url("127.0.0.1", "/hinted") +
                          " HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n");
  EXPECT_EQ(qvtest::status_line(answer), "HTTP/1.1 103 Early Hints") << answer;
  EXPECT_TRUE(contains(answer, "\r\nLink: </a.css>; rel=preload\r\n")) << answer;
  EXPECT_FALSE(contains(answer, "X-Tracking")) << answer;
  EXPECT_TRUE(contains(answer, "\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(qvtest::body_of(answer.substr(answer.find("\r\n\r\n") + 4)), "final") << answer;
}

TEST_F(ContentFiltersTest, AConfigurationWithAnAddRuleThatWouldSplitAHeadIsRefusedAtStartUp) {
  Settings s;
  s.header = {
      false,
      "",
      {{"add", {{"comment", "fine"}, {"name", "DNT"}, {"value", "1"}}},
       {"add", {{"comment", "smuggler"}, {"name", "X-A"}, {"value", "1\r\nX-Injected: 2"}}}}};
  const int port = qvtest::free_port();
  const std::string config = dir.write("quorvelin.xml", config_text(s, port, dir));
  const std::string sections = dir.copy_sample("section.xml");
  qvtest::RunResult r = qvtest::run(
      {qvtest::daemon_path(), "-c", config, "-s", sections, "-f", "-l", dir.file("native.log")});
  // It stopped by itself, before it ever listened.
  EXPECT_LT(r.status, 128) << r.out;
  EXPECT_FALSE(qvtest::accepts_connections(port));
  const std::string expected =
      "section header-filtering, add rule 2 (smuggler): field value: holds a line break";
  EXPECT_TRUE(contains(qvtest::read_file(dir.file("native.log")), expected))
      << qvtest::read_file(dir.file("native.log")) << r.out;
}

// ---------------------------------------------------------------- the sample

TEST_F(ContentFiltersTest, TheSampleFiltersPassEveryRequestUnchanged) {
  // The sample as shipped, listening on the test's port: its filter rules are all disabled.
  auto daemon = std::make_unique<Daemon>(dir, [&](int port) {
    pugi::xml_document doc;
    EXPECT_TRUE(qvtest::sample_config_load(doc));
    pugi::xml_node root = doc.child("quorvelin");
    set_child(root.child("network").child("listen"), "port", std::to_string(port));
    set_child(root.child("templates"), "directory", dir.path());
    remove_children(root.child("templates"), "template");
    std::ostringstream out;
    doc.save(out);
    return out.str();
  });
  ASSERT_TRUE(daemon->ready());
  OriginRequest got = sent_through(*daemon, origin, url("127.0.0.1", "/private/public/x"));
  EXPECT_EQ(got.header("User-Agent"), "qv-test/1.0");
  EXPECT_EQ(got.header("X-Custom"), "1");
  EXPECT_FALSE(got.has_header("DNT"));
  CurlHandle curl;
  EXPECT_EQ(fetch(curl.h, daemon->port(), url("127.0.0.1", "/video")).body, "video bytes");
}

}  // namespace
