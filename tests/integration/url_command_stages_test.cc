// URL commands through every content-policy stage of the real daemon: each diagnostic command
// answered by the stage that owns it, each letter of the "bypass" command switching off exactly
// its own check (and only for a client the access rule lets use it), and the command prefix
// taken off the host before the URL filter reads it. Requests are written on raw sockets in
// proxy form, as no client library would send brackets in a host name; the origin server of
// the test serves HTML, a video type and Set-Cookie lines and counts what reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "harness.h"
#include "origin_server.h"
#include "raw_exchange.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::exchange;
using qvtest::Fields;
using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::remove_children;
using qvtest::set_child;
using qvtest::set_children;
using qvtest::status_line;

// ---------------------------------------------------------------- configuration

constexpr const char* kStagePage = "stage page body";

// The sections a rule table edits, keyed by element name, with their rules emptied first.
const char* const kPolicySections[] = {"url-filtering",
                                       "mime-filtering",
                                       "keywords-filtering",
                                       "cookies-filtering",
                                       "header-filtering",
                                       "redirect",
                                       "rewrite"};
const char* const kRuleKinds[] = {"allow", "deny", "add", "keyword", "redirect", "rewrite"};

// The sample configuration with one access rule for the test client (`rights`, and the profile
// "tester"), one configured template, no profile rules, every content-policy section on and
// empty; `rules` then adds the rules of the test.
std::string config_text(int port, const qvtest::TempDir& dir, const std::string& rights,
                        const std::function<void(pugi::xml_node root)>& rules) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  pugi::xml_node listen = root.child("network").child("listen");
  set_child(listen, "port", std::to_string(port));
  set_child(listen, "address", "127.0.0.1");
  remove_children(root.child("profiles"), "profile");

  pugi::xml_node templates = root.child("templates");
  set_child(templates, "directory", dir.path());
  remove_children(templates, "template");
  dir.write("stagepage.txt", kStagePage);
  set_children(templates.append_child("template"), {{"enabled", "true"},
                                                    {"comment", "a page of the test"},
                                                    {"groups", ""},
                                                    {"profiles", ""},
                                                    {"name", "stagepage"},
                                                    {"file", "stagepage.txt"},
                                                    {"mime", "text/plain"},
                                                    {"code", "-1"},
                                                    {"skip", "false"},
                                                    {"parse", "false"}});

  pugi::xml_node access = root.child("access");
  set_child(access, "allow_first", "true");
  remove_children(access, "allow");
  remove_children(access, "deny");
  set_children(access.append_child("allow"), {{"enabled", "true"},
                                              {"comment", "the test client"},
                                              {"log", "false"},
                                              {"groups", ""},
                                              {"interfaces", ""},
                                              {"addresses", "127.0.0.1"},
                                              {"authenticate", "false"},
                                              {"user", ""},
                                              {"password", ""},
                                              {"access", rights},
                                              {"bypass", ""},
                                              {"interface_user", ""},
                                              {"interface_password", ""},
                                              {"add_profiles", "tester"}});

  for (const char* name : kPolicySections) {
    pugi::xml_node section = root.child(name);
    EXPECT_TRUE(section) << name;
    set_child(section, "enabled", "true");
    for (const char* kind : kRuleKinds) remove_children(section, kind);
  }
  rules(root);
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

void url_rule(pugi::xml_node root, const char* kind, const std::string& comment,
              const std::string& host, const std::string& file) {
  set_children(root.child("url-filtering").append_child(kind), {{"enabled", "true"},
                                                                {"comment", comment},
                                                                {"groups", ""},
                                                                {"profiles", ""},
                                                                {"host", host},
                                                                {"file", file},
                                                                {"destination", ""},
                                                                {"template", ""}});
}

// Tunnels to the origin's port (the sample allows only the usual TLS ports).
void tunnels_allow(pugi::xml_node root, int origin_port) {
  pugi::xml_node general = root.child("general");
  for (pugi::xml_node rule = general.child("properties"); rule;
       rule = rule.next_sibling("properties"))
    set_child(rule, "cportrange", std::to_string(origin_port));
}

// One rule in every content-policy section, each acting on one path of the origin:
//   URL filter  /f      blocked              MIME filter /video  video/* blocked
//   keywords    /k      scored 150 of 100    cookies     /c      incoming cookies removed
//   headers     /h      X-Origin-Mark removed from the response
//   redirect    /r      answered with a 302 to /moved
//   rewrite     /w      "secretword" becomes "REWRITTEN" in HTML
void stage_rules(pugi::xml_node root, int origin_port) {
  url_rule(root, "deny", "no f pages", "^127\\.0\\.0\\.1$", "^/f$");
  set_children(root.child("mime-filtering").append_child("deny"), {{"enabled", "true"},
                                                                   {"comment", "no video"},
                                                                   {"groups", ""},
                                                                   {"profiles", ""},
                                                                   {"host", ""},
                                                                   {"file", ""},
                                                                   {"mime", "^video/"},
                                                                   {"template", ""}});
  pugi::xml_node keywords = root.child("keywords-filtering");
  set_child(keywords, "threshold", "100");
  set_child(keywords, "template", "");
  set_children(keywords.append_child("keyword"), {{"enabled", "true"},
                                                  {"comment", "gambling"},
                                                  {"groups", ""},
                                                  {"profiles", ""},
                                                  {"mime", "^text/html"},
                                                  {"pattern", "casino"},
                                                  {"score", "150"}});
  pugi::xml_node cookie = root.child("cookies-filtering").append_child("deny");
  set_children(
      cookie,
      {{"enabled", "true"}, {"comment", "no cookies in"}, {"groups", ""}, {"profiles", ""}});
  for (const char* window : {"year", "month", "day", "weekday", "hour", "minute"})
    cookie.append_child(window).append_attribute("active") = "false";
  set_children(cookie,
               {{"domain", ""}, {"path", ""}, {"direction", "incoming"}, {"recurring", "false"}});
  set_children(root.child("header-filtering").append_child("deny"), {{"enabled", "true"},
                                                                     {"comment", "no origin mark"},
                                                                     {"groups", ""},
                                                                     {"profiles", ""},
                                                                     {"name", "^X-Origin-Mark$"},
                                                                     {"value", ""},
                                                                     {"applies_to", "server"}});
  set_children(root.child("redirect").append_child("redirect"),
               {{"enabled", "true"},
                {"comment", "r moved"},
                {"groups", ""},
                {"profiles", ""},
                {"from", "^http://127\\.0\\.0\\.1/r$"},
                {"to", "http://127.0.0.1:" + std::to_string(origin_port) + "/moved"},
                {"port", "-1"},
                {"send_redirect", "true"},
                {"encoding", ""},
                {"applies", "request"}});
  set_children(root.child("rewrite").append_child("rewrite"), {{"enabled", "true"},
                                                               {"comment", "hide the word"},
                                                               {"profiles", ""},
                                                               {"mime", "^text/html"},
                                                               {"from", "secretword"},
                                                               {"to", "REWRITTEN"},
                                                               {"applies_to", "body"}});
}

// ---------------------------------------------------------------- requests

// How a request names its host: in an absolute URL (and the Host line), in the Host line only,
// or as the target of a CONNECT.
enum class Form { proxy, transparent, tunnel };

// A daemon with logs of its own.
struct Proxy {
  qvtest::TempDir dir;
  std::unique_ptr<Daemon> daemon;
};

// Whether `pieces` occur in `text` in that order.
bool in_order(const std::string& text, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    at = text.find(piece, at);
    if (at == std::string::npos) return false;
    at += piece.size();
  }
  return true;
}

size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

void replace_all(std::string& text, const std::string& name, const std::string& value) {
  for (size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
}

// `text` with "{commands}" and "{origin}" replaced.
std::string expanded(std::string text, const std::string& commands, const std::string& origin) {
  replace_all(text, "{commands}", commands);
  replace_all(text, "{origin}", origin);
  return text;
}

class UrlCommandStages : public testing::Test {
 protected:
  void SetUp() override {
    origin_.on_default([](const OriginRequest& r) {
      return OriginResponse::text(200, "origin " + r.path + "\n");
    });
    origin_.on("/video", OriginResponse::text(200, "video bytes", "video/mp4"));
    origin_.on("/k", OriginResponse::text(200, "<p>casino night</p>", "text/html"));
    origin_.on(
        "/tree",
        OriginResponse::text(
            200, "<html><body><p>first <a href=\"/next\">link</a></p></body></html>", "text/html"));
    origin_.on("/w", OriginResponse::text(200, "<p>a secretword here</p>", "text/html"));
    OriginResponse cookies = OriginResponse::text(200, "cookie page\n");
    cookies.headers = {{"Set-Cookie", "id=5; Path=/"}, {"Set-Cookie", "lang=en"}};
    origin_.on("/c", cookies);
    OriginResponse marked = OriginResponse::text(200, "header page\n");
    marked.headers = {{"X-Origin-Mark", "yes"}};
    origin_.on("/h", marked);
  }

  std::unique_ptr<Proxy> start(const std::string& rights,
                               const std::function<void(pugi::xml_node)>& rules) {
    auto proxy = std::make_unique<Proxy>();
    proxy->daemon = std::make_unique<Daemon>(
        proxy->dir, [&](int port) { return config_text(port, proxy->dir, rights, rules); });
    EXPECT_TRUE(proxy->daemon->ready());
    return proxy;
  }
  std::unique_ptr<Proxy> start_with_stage_rules(const std::string& rights) {
    return start(rights, [&](pugi::xml_node root) { stage_rules(root, origin_.port()); });
  }

  std::string authority() const { return "127.0.0.1:" + std::to_string(origin_.port()); }

  // A proxy-form GET of `path` on the origin with `commands` in front of its host (in the Host
  // line too, as a browser writes it), on a connection of its own.
  std::string get(const Proxy& p, const std::string& commands, const std::string& path,
                  const std::string& extra_lines = "") {
    return exchange(p.daemon->port(), "GET http://" + commands + authority() + path +
                                          " HTTP/1.1\r\nHost: " + commands + authority() + "\r\n" +
                                          extra_lines + "Proxy-Connection: close\r\n\r\n");
  }
  // A GET of `path` in the given form, `commands` in front of the host wherever the form names
  // it. A tunnel carries the GET once it is open, and ends when the origin closes.
  std::string request(const Proxy& p, Form form, const std::string& commands,
                      const std::string& path) {
    switch (form) {
      case Form::proxy:
        return get(p, commands, path);
      case Form::transparent:
        return exchange(p.daemon->port(), "GET " + path + " HTTP/1.1\r\nHost: " + commands +
                                              authority() + "\r\nConnection: close\r\n\r\n");
      case Form::tunnel:
        return exchange(p.daemon->port(),
                        "CONNECT " + commands + authority() + " HTTP/1.1\r\nHost: " + commands +
                            authority() + "\r\n\r\nGET " + path +
                            " HTTP/1.1\r\nHost: " + authority() + "\r\nConnection: close\r\n\r\n");
    }
    return "";
  }

  // Requests the origin has read for `path`.
  size_t seen(const std::string& path) const {
    const std::vector<OriginRequest> all = origin_.requests();
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [&](const OriginRequest& r) { return r.path == path; }));
  }

  OriginServer origin_;
};

// ---------------------------------------------------------------- diagnostic pages

TEST_F(UrlCommandStages, EachDiagnosticCommandIsAnsweredByItsOwnStage) {
  auto proxy = start_with_stage_rules("proxy,commands");
  const struct Case {
    const char* command;
    const char* path;
    std::vector<std::string> shown;  // in this order
    std::vector<std::string> absent;
    bool origin_asked;  // the stage runs only once the origin has answered
  } cases[] = {
      // The request check: before anything goes upstream, and in place of the block itself.
      {"filter", "/f", {"URL filter match for 127.0.0.1/f", "no f pages", "^/f$"}, {}, false},
      {"filter", "/page", {"URL filter match for 127.0.0.1/page", "<td>None</td>"}, {}, false},
      {"profiles", "/page", {"Active profiles for 127.0.0.1/page", "<td>tester</td>"}, {}, false},
      {"template[stagepage]", "/page", {"X-Template: stagepage", kStagePage}, {"origin /"}, false},
      {"template[nofile]", "/missing", {"X-Template: nofile", "/missing not found"}, {}, false},
      // The profiles again once the response head is there.
      {"mimeprofiles",
       "/page",
       {"Active profiles for 127.0.0.1/page", "<td>tester</td>"},
       {"origin /"},
       true},
      // The MIME check, once the response head is there; the body is never relayed.
      {"mime",
       "/video",
       {"MIME filter match for 127.0.0.1/video", "no video"},
       {"video bytes"},
       true},
      {"mime",
       "/page",
       {"MIME filter match for 127.0.0.1/page", "<td>None</td>"},
       {"origin /"},
       true},
      // The score of the buffered body, shown instead of the block the score would cause.
      {"score",
       "/k",
       {"Keyword score for 127.0.0.1/k", "<td>150</td>"},
       {"casino night", "X-Template"},
       true},
      {"score", "/tree", {"Keyword score for 127.0.0.1/tree", "<td>0</td>"}, {"first"}, true},
      // The tree of the buffered body, its nodes in document order.
      {"htmltree",
       "/tree",
       {"HTML tree for 127.0.0.1/tree", "<b>html</b>", "<b>body</b>", "<b>p</b>", "\"first \"",
        "<b>a</b> href=\"/next\"", "\"link\""},
       {"<a href"},
       true},
      // The cookies of both heads, as received: the cookie filter has not touched them yet.
      {"cookies",
       "/c",
       {"Cookies for 127.0.0.1/c", "<h3>Sent cookie</h3>", "<tr><td>sid</td><td>7</td></tr>",
        "<h3>Received cookie</h3>", "<tr><td>id</td><td>5</td></tr>",
        "<tr><td>Path</td><td>/</td></tr>", "<h3>Received cookie</h3>",
        "<tr><td>lang</td><td>en</td></tr>"},
       {"Set-Cookie", "cookie page"},
       true},
      // A page shown once the origin has answered never carries a request past the URL filter,
      // nor a body past the checks that come before it.
      {"cookies", "/f", {"X-Template: blocked"}, {"Cookies for", "origin /f"}, false},
      {"htmltree", "/k", {"X-Template: blocked"}, {"HTML tree for", "casino"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.command) + " " + k.path);
    const size_t before = seen(k.path);
    const std::string response =
        get(*proxy, std::string("xx--") + k.command + ".", k.path, "Cookie: sid=7\r\n");
    // A diagnostic page is a 200; the block that stands in for one is the 403 it is logged as.
    const bool blocked = !k.shown.empty() && k.shown.front() == "X-Template: blocked";
    EXPECT_EQ(status_line(response), blocked ? "HTTP/1.1 403 Forbidden" : "HTTP/1.1 200 OK")
        << response;
    EXPECT_TRUE(in_order(response, k.shown)) << response;
    for (const std::string& piece : k.absent) EXPECT_FALSE(contains(response, piece)) << piece;
    EXPECT_EQ(seen(k.path) - before, k.origin_asked ? 1u : 0u);
    // Every HTML page carries the style sheet once: a second <style> around it would make the
    // browser read the inner tag as a broken first rule.
    if (contains(response, "\r\nContent-Type: text/html\r\n")) {
      EXPECT_EQ(occurrences(response, "<style"), 1u) << response;
      EXPECT_EQ(occurrences(response, "</style>"), 1u) << response;
    }
  }
}

// ---------------------------------------------------------------- bypass letters

TEST_F(UrlCommandStages, EachBypassLetterSwitchesOffItsOwnCheckOnlyWithTheRight) {
  auto granted = start_with_stage_rules("proxy,bypass,commands");
  auto refused = start_with_stage_rules("proxy,commands");
  const std::string every_letter = "fhmrcwk";
  const struct Case {
    char letter;
    const char* path;
    const char* unfiltered;  // only in the answer when the check was skipped
    // Only in the answer when the check acted ("" when it leaves no mark), with the request's
    // "{commands}" and the "{origin}" authority.
    const char* filtered;
  } cases[] = {
      {'f', "/f", "origin /f", "X-Template: blocked"},
      {'m', "/video", "video bytes", "X-Template: blocked"},
      {'k', "/k", "casino night", "X-Template: blocked"},
      {'c', "/c", "\r\nSet-Cookie: id=5", ""},
      {'h', "/h", "\r\nX-Origin-Mark: yes\r\n", ""},
      {'r', "/r", "origin /r", "\r\nLocation: http://{commands}{origin}/moved\r\n"},
      {'w', "/w", "a secretword here", "a REWRITTEN here"},
  };
  for (const Case& k : cases) {
    const std::string letter(1, k.letter);
    std::string others = every_letter;
    others.erase(others.find(k.letter), 1);
    const struct Request {
      const Proxy* proxy;
      std::string commands;
      bool skipped;
    } requests[] = {
        {granted.get(), "", false},  // the rule acts
        {granted.get(), "xx--bypass[+" + letter + "].", true},
        {granted.get(), "xx--bypass.", true},  // without options: every check
        // Every other letter, and this one set and cleared again: still checked.
        {granted.get(), "xx--bypass[+" + others + "].", false},
        {granted.get(), "xx--bypass[+" + every_letter + "-" + letter + "].", false},
        // Without the right the command is carried but changes nothing.
        {refused.get(), "xx--bypass[+" + letter + "].", false},
        {refused.get(), "xx--bypass.", false},
    };
    for (const Request& r : requests) {
      SCOPED_TRACE(letter + " " + k.path + " " + r.commands +
                   (r.proxy == refused.get() ? " without the bypass right" : ""));
      const std::string response = get(*r.proxy, r.commands, k.path);
      ASSERT_FALSE(response.empty());
      EXPECT_EQ(contains(response, k.unfiltered), r.skipped) << response;
      if (*k.filtered != '\0') {
        const std::string mark = expanded(k.filtered, r.commands, authority());
        EXPECT_EQ(contains(response, mark), !r.skipped) << mark << "\n" << response;
      }
    }
  }
}

// ---------------------------------------------------------------- the host the filter reads

TEST_F(UrlCommandStages, TheUrlFilterReadsTheHostWithoutTheCommands) {
  const std::string exact_host = "^127\\.0\\.0\\.1$";
  const std::string prefix = "xx--";
  const std::string page_ok = "HTTP/1.1 200 OK\r\n";
  const std::string page_blocked = "HTTP/1.1 403 Forbidden\r\n";
  const std::string tunnel_ok = "HTTP/1.1 200 Connection Established\r\n";
  const struct Case {
    const char* what;
    std::string host_rule;  // of the one deny rule
    Form form;
    std::string commands;
    std::vector<std::string> shown;  // pieces of the answer, in this order
    bool blocked;
    bool origin_asked;
  } cases[] = {
      {"a host rule blocks a host behind commands",
       exact_host,
       Form::proxy,
       "xx--raw.",
       {page_blocked, "X-Template: blocked"},
       true,
       false},
      {"in a Host line, in any case",
       exact_host,
       Form::transparent,
       "XX--Raw.",
       {page_blocked, "X-Template: blocked"},
       true,
       false},
      {"and a tunnel", exact_host, Form::tunnel, "xx--raw.", {"HTTP/1.1 403 "}, true, false},
      {"its match page names the rule",
       exact_host,
       Form::proxy,
       "xx--filter.",
       {page_ok, "URL filter match for 127.0.0.1/x", "host rule", exact_host},
       false,
       false},
      {"a rule written for the prefix never sees it",
       prefix,
       Form::proxy,
       "xx--raw.",
       {page_ok, "origin /x"},
       false,
       true},
      {"nor in a Host line",
       prefix,
       Form::transparent,
       "XX--Raw.",
       {page_ok, "origin /x"},
       false,
       true},
      {"nor in a tunnel's",
       prefix,
       Form::tunnel,
       "xx--raw.",
       {tunnel_ok, "origin /x"},
       false,
       true},
      {"nor on its match page",
       prefix,
       Form::proxy,
       "xx--filter.",
       {page_ok, "URL filter match for 127.0.0.1/x", "<td>None</td>"},
       false,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto proxy = start("proxy,transparent,host,connect,commands", [&](pugi::xml_node root) {
      url_rule(root, "deny", "host rule", k.host_rule, "");
      tunnels_allow(root, origin_.port());
    });
    const size_t before = seen("/x");
    const std::string response = request(*proxy, k.form, k.commands, "/x");
    EXPECT_TRUE(in_order(response, k.shown)) << response;
    EXPECT_EQ(seen("/x") - before, k.origin_asked ? 1u : 0u);
    if (k.origin_asked) {
      EXPECT_EQ(origin_.last_request().header("Host"), authority());
    }
    const std::string native = proxy->daemon->native_log();
    EXPECT_EQ(contains(native, "url filter: [IP:127.0.0.1] blocked: 127.0.0.1"), k.blocked)
        << native;
    EXPECT_FALSE(contains(native, "blocked: xx--") || contains(native, "blocked: XX--")) << native;
  }
}

}  // namespace
