#include "http/url_commands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/socket.h"

namespace {

// A command as a test writes it: "name" without options, "name[options]" with.
std::string written(const url_command_t* c) {
  return c->options ? c->name + "[" + *c->options + "]" : c->name;
}

std::vector<std::string> written(url_command_t* const* list) {
  std::vector<std::string> out;
  for (; list != nullptr && *list != nullptr; ++list) out.push_back(written(*list));
  return out;
}

// A list made by the parser, freed by the unit.
struct List {
  explicit List(url_command_t** l) : list(l) {}
  ~List() { url_command_free(list); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  url_command_t** list;
};

List commands_of(std::string text) {
  return List(url_command_parse(text));
}

TEST(UrlCommandParse, TakesThePrefixOffTheText) {
  const struct {
    std::string text;
    std::vector<std::string> commands;
    std::string rest;
  } cases[] = {
      {"xx--raw.xx--template[nofile].h", {"raw", "template[nofile]"}, "h"},
      {"XX--raw.h", {"raw"}, "h"},
      {"Xx--Raw[Opt].xX--fresh.www.example.com", {"Raw[Opt]", "fresh"}, "www.example.com"},
      // An element without its dot is not one: the commands before it stay found.
      {"xx--raw", {}, "xx--raw"},
      {"xx--raw.xx--fresh", {"raw"}, "xx--fresh"},
      {"xx--bypass[].h", {"bypass[]"}, "h"},
      {"xx--.h", {""}, "h"},
      {"xx--.", {""}, ""},
      // A '[' without ']' leaves the command without options; what follows ']' goes.
      {"xx--a[b.h", {"a"}, "h"},
      {"xx--a[b]c.h", {"a[b]"}, "h"},
      {"xx--a]b[c].h", {"a]b[c]"}, "h"},
      {"xx--a[b[c].h", {"a[b[c]"}, "h"},
      // Only at the very start.
      {"www.xx--raw.h", {}, "www.xx--raw.h"},
      {"x--raw.h", {}, "x--raw.h"},
      {"", {}, ""},
      {"xx-.raw.h", {}, "xx-.raw.h"},
  };
  for (const auto& t : cases) {
    std::string text = t.text;
    List found(url_command_parse(text));
    EXPECT_EQ(found.list == nullptr, t.commands.empty()) << t.text;
    EXPECT_EQ(written(found.list), t.commands) << t.text;
    EXPECT_EQ(text, t.rest) << t.text;
  }
}

TEST(UrlCommandParse, EmptyOptionsAreNotMissingOnes) {
  List found = commands_of("xx--bypass[].xx--bypass.h");
  ASSERT_NE(found.list, nullptr);
  ASSERT_TRUE(found.list[0]->options.has_value());
  EXPECT_EQ(*found.list[0]->options, "");
  EXPECT_FALSE(found.list[1]->options.has_value());
  EXPECT_EQ(found.list[2], nullptr);
}

TEST(UrlCommandFind, ByNameWithoutRegardToCase) {
  List found = commands_of("xx--raw[1].xx--Fresh.xx--RAW[2].h");
  ASSERT_NE(url_command_find(found.list, "RAW"), nullptr);
  EXPECT_EQ(written(url_command_find(found.list, "RAW")), "raw[1]");  // the first of two
  EXPECT_EQ(written(url_command_find(found.list, "fresh")), "Fresh");
  EXPECT_EQ(url_command_find(found.list, "fres"), nullptr);
  EXPECT_EQ(url_command_find(found.list, "freshx"), nullptr);
  EXPECT_EQ(url_command_find(nullptr, "raw"), nullptr);
  EXPECT_EQ(url_command_find(found.list, nullptr), nullptr);

  List empty_name = commands_of("xx--.h");
  EXPECT_NE(url_command_find(empty_name.list, ""), nullptr);
  EXPECT_EQ(url_command_find(empty_name.list, "raw"), nullptr);
}

TEST(UrlCommandCreate, WritesTheListBackAsAPrefix) {
  const struct {
    std::string prefix;
    std::string expected;
  } cases[] = {
      {"xx--raw.xx--bypass[+fk].", "xx--raw.xx--bypass[+fk]."},
      {"XX--Raw.xx--bypass[].xx--.", "xx--Raw.xx--bypass[].xx--."},
      {"xx--template[no_file-1].", "xx--template[no_file-1]."},
  };
  for (const auto& t : cases) {
    List found = commands_of(t.prefix + "h");
    std::string created = url_command_create(found.list);
    EXPECT_EQ(created, t.expected) << t.prefix;
    // What is written back reads back as the same commands.
    List again = commands_of(created + "h");
    EXPECT_EQ(written(again.list), written(found.list)) << t.prefix;
  }
  url_command_t* none[] = {nullptr};
  EXPECT_EQ(url_command_create(none), "");
  EXPECT_EQ(url_command_create(nullptr), "");
}

TEST(UrlCommandCreate, BytesThatWouldLeaveTheHostAreEncoded) {
  // Commands from a decoded Referer or path can hold anything a URL can encode.
  const struct {
    std::string name;
    std::optional<std::string> options;
    std::string expected;
  } cases[] = {
      {"a\r\nSet-Cookie: x", std::nullopt, "xx--a%0D%0ASet-Cookie%3A%20x."},
      {"a", std::string("\r\n"), "xx--a[%0D%0A]."},
      {"q@intranet/x", std::nullopt, "xx--q%40intranet%2Fx."},
      {"a:1?b#c%", std::nullopt, "xx--a%3A1%3Fb%23c%25."},
      {std::string("a\0b", 3), std::nullopt, "xx--a%00b."},
      {"\xC3\xA9", std::nullopt, "xx--%C3%A9."},
  };
  for (const auto& t : cases) {
    url_command_t command{t.name, t.options};
    url_command_t* list[] = {&command, nullptr};
    EXPECT_EQ(url_command_create(list), t.expected);
  }
}

TEST(UrlCommandCreate, ALongListIsCutBetweenCommands) {
  std::string prefix;
  for (int i = 0; i < 1000; ++i) prefix += "xx--raw" + std::to_string(i) + ".";
  ASSERT_GT(prefix.size(), URL_COMMAND_TEXT_MAX);
  List found = commands_of(prefix + "h");
  std::string created = url_command_create(found.list);
  EXPECT_LE(created.size(), URL_COMMAND_TEXT_MAX);
  EXPECT_GT(created.size(), URL_COMMAND_TEXT_MAX - 16);
  EXPECT_EQ(prefix.compare(0, created.size(), created), 0);
  EXPECT_EQ(created.back(), '.');
}

// A connection holding a parsed request head.
struct Request {
  explicit Request(const std::string& head) : c(connection_new()) {
    c->header.reset(http_header_parse_request(head));
  }
  ~Request() {
    c->client.reset();
    connection_free(c);
    if (peer >= 0) close(peer);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // A client at the other end of a socket pair, for the requests that get an answer.
  void client_attach() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    c->client = std::make_unique<Socket>(fds[0]);
    peer = fds[1];
  }
  std::string received() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }
  std::string line(const char* name) const {
    for (const HTTP_HEADER& l : c->header->headers) {
      if (l.name == name) return l.value;
    }
    return "(none)";
  }

  CONNECTION_T* c;
  int peer = -1;
};

class UrlCommandExtract : public testing::Test {
 protected:
  void SetUp() override { url_command_stages_add(); }
};

TEST_F(UrlCommandExtract, StripsTheCommandsFromWhereTheRequestCarriesThem) {
  const struct {
    std::string head;
    std::vector<std::string> commands;
    std::string host, url, file, host_line;
    int port;
  } cases[] = {
      {"GET http://xx--raw.xx--template[nofile].h/p?q HTTP/1.1\r\n\r\n",
       {"raw", "template[nofile]"},
       "h",
       "http://h:80/p?q",
       "/p?q",
       "",
       80},
      // The proxy-form host is lower-cased by the parser, commands with it; the Host line loses
      // its copy of them too.
      {"GET http://XX--Raw[Opt].H:8080/ HTTP/1.1\r\nHost: XX--Raw[Opt].H:8080\r\n\r\n",
       {"raw[opt]"},
       "h",
       "http://h:8080/",
       "/",
       "H:8080",
       8080},
      // The host left behind is in its one form, and the URL is rebuilt with it.
      {"GET http://xx--raw.0177.1./p HTTP/1.1\r\n\r\n",
       {"raw"},
       "127.0.0.1",
       "http://127.0.0.1:80/p",
       "/p",
       "",
       80},
      {"GET http://xx--raw/ HTTP/1.0\r\n\r\n", {}, "xx--raw", "http://xx--raw:80/", "/", "", 80},
      {"GET http://www.example.com/xx--raw./ HTTP/1.0\r\n\r\n",
       {},
       "www.example.com",
       "http://www.example.com:80/xx--raw./",
       "/xx--raw./",
       "",
       80},
      {"CONNECT xx--raw.h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
       {"raw"},
       "h",
       "connect://h:443/",
       "/",
       "h:443",
       443},
      // From a Host line the case is kept.
      {"GET /p HTTP/1.1\r\nHost: Xx--Raw[Opt].h:8080\r\n\r\n",
       {"Raw[Opt]"},
       "",
       "",
       "/p",
       "h:8080",
       80},
      // Without a Host line, from the first path segment.
      {"GET /xx--raw./index.html HTTP/1.0\r\n\r\n", {"raw"}, "", "", "/index.html", "", 80},
      {"GET /xx--raw. HTTP/1.0\r\n\r\n", {}, "", "", "/xx--raw.", "", 80},
      {"GET /xx--raw.extra/a HTTP/1.0\r\n\r\n", {"raw"}, "", "", "/a", "", 80},
      {"GET /XX--raw%2exx--bypass%5b%2bf%5d./a/b HTTP/1.0\r\n\r\n",
       {"raw", "bypass[+f]"},
       "",
       "",
       "/a/b",
       "",
       80},
      // Escapes are decoded; a '+' stays what it is in a URL.
      {"GET /xx--bypass[+f]%20x./a HTTP/1.0\r\n\r\n", {"bypass[+f]"}, "", "", "/a", "", 80},
      {"GET /index.html HTTP/1.0\r\n\r\n", {}, "", "", "/index.html", "", 80},
  };
  for (const auto& t : cases) {
    Request r(t.head);
    ASSERT_NE(r.c->header, nullptr) << t.head;
    url_command_extract(r.c);
    EXPECT_EQ(written(r.c->url_commands.get()), t.commands) << t.head;
    EXPECT_EQ(r.c->url_commands == nullptr, t.commands.empty()) << t.head;
    const HEADER* h = r.c->header.get();
    EXPECT_EQ(h->host, t.host) << t.head;
    EXPECT_EQ(h->url, t.url) << t.head;
    EXPECT_EQ(h->file, t.file) << t.head;
    EXPECT_EQ(h->host_header, t.host_line) << t.head;
    EXPECT_EQ(h->port, t.port) << t.head;
    if (!t.host_line.empty()) {
      EXPECT_EQ(r.line("Host"), t.host_line) << t.head;
    }
  }
}

TEST_F(UrlCommandExtract, ThePathLeftBehindIsWhatPathRulesRead) {
  Request r("GET /xx--raw.//a/./b HTTP/1.0\r\n\r\n");
  ASSERT_NE(r.c->header, nullptr);
  url_command_extract(r.c);
  EXPECT_EQ(r.c->header->file, "//a/b");
  EXPECT_EQ(header_rule_file(*r.c->header), "/a/b");
}

TEST_F(UrlCommandExtract, ACommandPrefixWithoutAHostIsNoRequest) {
  const char* refused[] = {
      "GET http://xx--raw./ HTTP/1.1\r\n\r\n",
      "GET http://xx--raw.:8080/ HTTP/1.1\r\n\r\n",
      // Whatever the commands hold, the host after them is checked as any host is.
      "GET http://xx--raw.bad%2fhost/ HTTP/1.1\r\n\r\n",
      "GET http://xx--raw.bad_host!/ HTTP/1.1\r\n\r\n",
  };
  for (const char* head : refused) EXPECT_EQ(http_header_parse_request(head), nullptr) << head;
}

TEST_F(UrlCommandExtract, AnEarlierListIsFreedFirst) {
  Request r("GET http://xx--raw.h/ HTTP/1.1\r\n\r\n");
  url_command_extract(r.c);
  ASSERT_NE(r.c->url_commands, nullptr);
  // The head as the processors rewrote it: the same request without commands.
  r.c->header.reset(http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n"));
  url_command_extract(r.c);
  EXPECT_EQ(r.c->url_commands, nullptr);
}

TEST_F(UrlCommandExtract, RefererCommandsGoToRequestsThatAreNotRedirected) {
  const struct {
    std::string head;
    std::vector<std::string> commands;
    std::string referer;
  } cases[] = {
      {"POST http://h/ HTTP/1.1\r\nReferer: http://xx--raw.h2/page\r\nContent-Length: 0\r\n\r\n",
       {"raw"},
       "http://h2/page"},
      // The request's own commands win; the Referer loses its all the same.
      {"GET http://xx--fresh.h/ HTTP/1.1\r\nReferer: http://xx--raw.h2/x\r\n\r\n",
       {"fresh"},
       "http://h2/x"},
      // Not a GET.
      {"HEAD http://h/ HTTP/1.1\r\nReferer: http://xx--raw.h2/x\r\n\r\n", {"raw"}, "http://h2/x"},
      // A GET without any host to send it back to.
      {"GET /p HTTP/1.0\r\nReferer: http://xx--raw.h2/x\r\n\r\n", {"raw"}, "http://h2/x"},
      // The Referer is decoded, and written back encoded with the request's scheme.
      {"POST http://h/ HTTP/1.1\r\nReferer: ftp://XX--Raw%5Bab%5D.h2:81/a?b=c\r\n\r\n",
       {"Raw[ab]"},
       "http://h2%3a81/a%3fb%3dc"},
      {"POST http://h/ HTTP/1.1\r\nReferer: xx--raw.h2/x\r\n\r\n", {"raw"}, "http://h2/x"},
      // A decoded line end ends up encoded, in the Referer and in the name only as written.
      {"POST http://h/ HTTP/1.1\r\nReferer: http://xx--a%0d%0ab.h2/%0d%0aX: y\r\n\r\n",
       {"a\r\nb"},
       "http://h2/%0d%0aX%3a+y"},
      // Without commands the Referer stays as it was.
      {"GET http://h/ HTTP/1.1\r\nReferer: http://h2/xx--raw./x\r\n\r\n",
       {},
       "http://h2/xx--raw./x"},
  };
  for (const auto& t : cases) {
    Request r(t.head);
    ASSERT_NE(r.c->header, nullptr) << t.head;
    url_command_extract(r.c);
    EXPECT_EQ(written(r.c->url_commands.get()), t.commands) << t.head;
    EXPECT_EQ(r.c->header->referer, t.referer) << t.head;
    EXPECT_EQ(r.line("Referer"), t.referer) << t.head;
  }
}

TEST_F(UrlCommandExtract, ALongRefererIsCutBetweenEscapes) {
  for (size_t pad = 0; pad < 3; ++pad) {
    // Every byte after the commands becomes a three-byte escape.
    std::string head = "POST http://h/ HTTP/1.1\r\nReferer: http://xx--raw.h2/" +
                       std::string(pad, 'a') + std::string(2000, '~') + "\r\n\r\n";
    Request r(head);
    url_command_extract(r.c);
    const std::string& referer = r.c->header->referer;
    EXPECT_LE(referer.size(), URL_COMMAND_TEXT_MAX);
    EXPECT_GE(referer.size(), URL_COMMAND_TEXT_MAX - 2);
    size_t last = referer.rfind('%');
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(referer.size() - last, 3u) << pad;
  }
}

TEST_F(UrlCommandExtract, AGetWhoseRefererCarriesCommandsIsRedirectedWithThem) {
  const struct {
    std::string head;
    std::string location;
  } cases[] = {
      {"GET http://h/p?q=1 HTTP/1.1\r\nReferer: http://xx--raw.h2/x\r\n\r\n",
       "http://xx--raw.h:80/p?q=1"},
      {"get http://h:8080/ HTTP/1.1\r\nReferer: http://xx--raw.xx--bypass[+f].h2/x\r\n\r\n",
       "http://xx--raw.xx--bypass[+f].h:8080/"},
      // A transparent request goes back to the host and port of its Host line.
      {"GET /p HTTP/1.1\r\nHost: Site.example:8080\r\nReferer: http://xx--raw.h2/\r\n\r\n",
       "http://xx--raw.site.example:8080/p"},
      // A line end hidden in the Referer never reaches the Location line.
      {"GET http://h/ HTTP/1.1\r\nReferer: http://xx--a%0d%0aSet-Cookie:%20x=1.h2/\r\n\r\n",
       "http://xx--a%0D%0ASet-Cookie%3A%20x=1.h:80/"},
  };
  for (const auto& t : cases) {
    Request r(t.head);
    ASSERT_NE(r.c->header, nullptr) << t.head;
    r.client_attach();
    url_command_extract(r.c);
    // Taking the commands answers nothing yet: the redirect waits for the access stage.
    EXPECT_TRUE(r.c->flags & CONN_REFERER_COMMANDS) << t.head;
    EXPECT_EQ(r.received(), "") << t.head;
    EXPECT_TRUE(url_commands_referer.ask(false, r.c)) << t.head;
    EXPECT_EQ(r.c->log.status, 302) << t.head;
    r.c->client->Flush();
    std::string answer = r.received();
    EXPECT_EQ(answer.compare(0, 13, "HTTP/1.1 302 "), 0) << answer;
    EXPECT_NE(answer.find("\r\nLocation: " + t.location + "\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Set-Cookie:"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n") << answer;
  }
}

TEST_F(UrlCommandExtract, ARedirectTooLongToWriteIsNotSent) {
  std::string path = "/" + std::string(4090, 'p');
  Request r("GET http://h" + path + " HTTP/1.1\r\nReferer: http://xx--raw.h2/\r\n\r\n");
  r.client_attach();
  url_command_extract(r.c);
  EXPECT_FALSE(url_commands_referer.ask(false, r.c));
  EXPECT_EQ(written(r.c->url_commands.get()), std::vector<std::string>{"raw"});
  EXPECT_EQ(r.received(), "");
}

TEST_F(UrlCommandExtract, StagesAnswerForTheConnectionsList) {
  Request r("GET http://xx--raw.xx--bypass[+f].xx--Fresh.h/ HTTP/1.1\r\n\r\n");
  url_commands_take.notify(r.c);
  const char* options = "unset";
  EXPECT_TRUE(url_command_present(r.c, "RAW", &options));
  EXPECT_EQ(options, nullptr);
  EXPECT_TRUE(url_command_present(r.c, "bypass", &options));
  EXPECT_STREQ(options, "+f");
  EXPECT_FALSE(url_command_present(r.c, "template", &options));
  StringList names = url_commands_listed.ask(StringList(), r.c);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()),
            (std::vector<std::string>{"raw", "bypass", "fresh"}));
  // The record gives the list back to this unit (a leak or double free shows under ASan).
  r.c->url_commands.reset();
  EXPECT_FALSE(url_command_present(r.c, "raw"));
}

// With the command raw on a request for host h, port 80 and path /x/y.
TEST_F(UrlCommandExtract, CommandsArePutBackIntoAServersLocation) {
  const struct {
    std::string request;
    std::string location;
    std::string expected;
  } cases[] = {
      {"GET http://xx--raw.h/x/y HTTP/1.1", "/a/b", "http://xx--raw.h:80/a/b"},
      {"GET http://xx--raw.h/x/y HTTP/1.1", "c", "http://xx--raw.h:80/x/c"},
      {"GET http://xx--raw.h/x/y HTTP/1.1", "https://other.example/p",
       "http://xx--raw.other.example/p"},
      {"GET http://xx--raw.h/x/y HTTP/1.1", "//other.example/p", "http://xx--raw.other.example/p"},
      {"GET http://xx--raw.h/x/y HTTP/1.1", "http://u:p@other.example:81/p",
       "http://u:p@xx--raw.other.example:81/p"},
      // A "://" in a query does not make a target absolute.
      {"GET http://xx--raw.h/x/y HTTP/1.1", "/go?to=http://e/",
       "http://xx--raw.h:80/go?to=http://e/"},
      {"GET http://xx--raw.h/x/y?z=/w/v HTTP/1.1", "c", "http://xx--raw.h:80/x/c"},
      {"GET http://xx--raw.h/x/y?z=1 HTTP/1.1", "?q", "http://xx--raw.h:80/x/y?q"},
      {"GET http://xx--raw.h/x/y?z=1 HTTP/1.1", "#f", "http://xx--raw.h:80/x/y?z=1#f"},
      {"GET http://xx--raw.xx--bypass[+f].h:8080/ HTTP/1.1", "c",
       "http://xx--raw.xx--bypass[+f].h:8080/c"},
  };
  for (const auto& t : cases) {
    Request r(t.request + "\r\n\r\n");
    url_command_extract(r.c);
    EXPECT_EQ(url_command_add(r.c, t.location), t.expected) << t.request << " " << t.location;
  }
  Request r("GET http://xx--raw.h/x/y HTTP/1.1\r\n\r\n");
  url_command_extract(r.c);
  EXPECT_EQ(url_command_add(r.c, "/" + std::string(URL_COMMAND_TEXT_MAX, 'a')), "");
  EXPECT_EQ(url_command_add(nullptr, "/a"), "");

  // The stage rewrites the response's Location, line included.
  r.c->rheader.reset(http_header_parse_response("HTTP/1.1 302 Found\r\nLocation: /a\r\n\r\n"));
  ASSERT_NE(r.c->rheader, nullptr);
  url_commands_location.notify(r.c);
  EXPECT_EQ(r.c->rheader->location, "http://xx--raw.h:80/a");
  for (const HTTP_HEADER& line : r.c->rheader->headers) {
    if (line.name == "Location") {
      EXPECT_EQ(line.value, "http://xx--raw.h:80/a");
    }
  }
}

}  // namespace
