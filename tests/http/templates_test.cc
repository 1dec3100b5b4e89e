#include "http/templates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "config/xml.h"
#include "core/options.h"
#include "harness.h"
#include "html_check.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// One template item: every field at a neutral value unless overridden.
std::string item(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> f = {
      {"enabled", "true"}, {"comment", ""}, {"groups", ""}, {"profiles", ""},  {"name", ""},
      {"file", ""},        {"mime", ""},    {"code", "-1"}, {"skip", "false"}, {"parse", "true"}};
  for (const auto& [k, v] : overrides) f[k] = v;
  std::string out = "<template>";
  for (const char* name : {"enabled", "comment", "groups", "profiles", "name", "file", "mime",
                           "code", "skip", "parse"})
    out += std::string("<") + name + ">" + f[name] + "</" + name + ">";
  return out + "</template>";
}

using qvtest::Loopback;

struct Response {
  std::string head;
  std::string body;
  bool has_line(const std::string& line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

Response split(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

// The configuration file's name for the length of a test.
class ConfigFileName {
 public:
  explicit ConfigFileName(const std::string& path) : saved_(options().config_file) {
    std::snprintf(options().config_file, sizeof options().config_file, "%s", path.c_str());
  }
  ~ConfigFileName() {
    std::snprintf(options().config_file, sizeof options().config_file, "%s", saved_.c_str());
  }
  ConfigFileName(const ConfigFileName&) = delete;
  ConfigFileName& operator=(const ConfigFileName&) = delete;

 private:
  std::string saved_;
};

size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    section = std::make_unique<TemplateSection>();
    conn = connection_new();
    conn->ip = "127.0.0.1";
  }
  void TearDown() override {
    conn->client.reset();
    connection_free(conn);
  }

  void load(const std::string& directory, const std::string& items) {
    std::string error;
    std::string path = dir.write("c.xml", "<quorvelin><templates><directory>" + directory +
                                              "</directory>" + items + "</templates></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
  }

  // The body of a template as a string; "<null>" when there is none.
  std::string body(const char* name, int* code = nullptr) {
    int ignored = -1;
    std::unique_ptr<Filebuf> b = section->get(conn, name, code ? code : &ignored);
    return b ? std::string(b->view()) : "<null>";
  }

  // Sends a template over a real socket and returns what the browser received. `uploaded` is
  // what the browser had sent of the request body before the page went out; with
  // `upload_ends` it sends nothing more.
  std::pair<bool, Response> send(const char* name, int status, const std::string& uploaded = "",
                                 bool upload_ends = false, std::string* next_line = nullptr) {
    Loopback link;
    EXPECT_GE(link.proxy_end, 0);
    if (!uploaded.empty()) {
      EXPECT_EQ(::send(link.browser_end, uploaded.data(), uploaded.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(uploaded.size()));
    }
    if (upload_ends) shutdown(link.browser_end, SHUT_WR);
    conn->client = std::make_unique<Socket>(link.proxy_end);
    bool sent = section->send(name, conn, status);
    if (next_line != nullptr) {
      char line[256] = {};
      int got = conn->client->GetLine(line, sizeof line, 2);
      next_line->assign(line, got > 0 ? static_cast<size_t>(got) : 0);
    }
    conn->client.reset();
    return {sent, split(link.received())};
  }

  void set_request(int type, unsigned flags = 0) {
    conn->header.reset();
    conn->header = std::make_unique<HEADER>();
    conn->header->type = type;
    conn->header->flags = flags;
  }

  qvtest::TempDir dir;
  std::unique_ptr<TemplateSection> section;
  CONNECTION_T* conn = nullptr;
};

// ------------------------------------------------------------ built-in set --

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) {
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

TEST_F(TemplatesTest, BuiltinImagesAreWellFormedFiles) {
  for (const char* name : {"tinygif", "logo1", "logo", "checkeredgif", "uparrow", "downarrow"}) {
    SCOPED_TRACE(name);
    const BuiltinTemplate* t = builtin_template_find(name);
    ASSERT_NE(t, nullptr);
    std::string_view b = t->bytes();
    EXPECT_EQ(t->mime, "image/gif");
    EXPECT_FALSE(t->parse);
    ASSERT_GT(b.size(), 13u);
    EXPECT_EQ(b.substr(0, 6), "GIF89a");
    EXPECT_GT(le16(b, 6), 0);  // width
    EXPECT_GT(le16(b, 8), 0);  // height
    EXPECT_EQ(b.back(), ';');  // trailer
  }

  const BuiltinTemplate* icon = builtin_template_find("favicon.ico");
  ASSERT_NE(icon, nullptr);
  std::string_view ico = icon->bytes();
  ASSERT_GE(ico.size(), 22u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);  // an icon
  EXPECT_EQ(le16(ico, 4), 1);  // one image
  EXPECT_EQ(le32(ico, 14) + le32(ico, 18), ico.size()) << "image size + offset = file size";

  const BuiltinTemplate* swf = builtin_template_find("tinyswf");
  ASSERT_NE(swf, nullptr);
  std::string_view movie = swf->bytes();
  ASSERT_GE(movie.size(), 8u);
  EXPECT_EQ(movie.substr(0, 3), "FWS");
  EXPECT_EQ(le32(movie, 4), movie.size()) << "the header's length field";
}

TEST_F(TemplatesTest, BuiltinNamesAreFoundWithoutCaseAndAreUnique) {
  const BuiltinTemplate* t = builtin_template_find("NoAccess");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->name, "noaccess");
  EXPECT_EQ(builtin_template_find("noacces"), nullptr);
  EXPECT_EQ(builtin_template_find(""), nullptr);
  for (const BuiltinTemplate& a : builtin_templates())
    EXPECT_EQ(builtin_template_find(a.name), &a) << a.name << " is shadowed by another entry";
  // The style sheet and script go inside pages that are filled: an at sign in them would be
  // taken for a variable.
  for (const char* name : {"interface.css", "tooltip"}) {
    std::string_view text = builtin_template_find(name)->bytes();
    EXPECT_EQ(text.find('@'), std::string_view::npos) << name;
  }
  EXPECT_EQ(body("empty"), "");
}

TEST_F(TemplatesTest, HtmlPagesShareTheLayout) {
  conn->variables["URL"] = "http://example.com:80/a";
  std::unique_ptr<Filebuf> page = section->get(conn, "blocked", nullptr);
  ASSERT_TRUE(page);
  std::string text(page->view());
  EXPECT_EQ(page->type, "text/html");
  EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(text.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(text.find(std::string("<base href=\"http://") + INTERFACE_HOSTNAME + "/\">"),
            std::string::npos);
  EXPECT_NE(text.find("<style type=\"text/css\">"), std::string::npos);
  EXPECT_NE(text.find("<title>Page Blocked</title>"), std::string::npos);
  EXPECT_NE(text.find("template/logo"), std::string::npos);
  EXPECT_NE(text.find(VERSION_TEXT), std::string::npos);
  EXPECT_NE(text.find("http://example.com:80/a is blocked"), std::string::npos);
  // The style sheet comes before the page's own text, inside the head.
  EXPECT_LT(text.find("<style"), text.find("<title>"));
  EXPECT_LT(text.find("<title>"), text.find("</head>"));
}

TEST_F(TemplatesTest, PagesShowTheirVariables) {
  conn->variables = {{"HTTP_HOST", "www.example.org"},
                     {"HTTP_PORT", "8080"},
                     {"HTTP_FILE", "/x.html"},
                     {"HTTP_PROTO", "ftp"},
                     {"URL", "http://www.example.org:8080/x.html"},
                     {"CATEGORY", "gambling"},
                     {"AVSCANNER", "clamd"},
                     {"VIRUSNAME", "Eicar-Test"},
                     {"DOWNLOADLIMIT", "1000"},
                     {"UPLOADLIMIT", "2000"},
                     {"TRANSFERRED", "512"},
                     {"SIZE", "4096"}};
  struct Case {
    const char* name;
    const char* title;
    const char* message;
  };
  const Case cases[] = {
      {"nodns", "DNS Lookup failed", "DNS Lookup for www.example.org failed"},
      {"nofile", "File not found", "/x.html not found"},
      {"noconnect", "Connection failed", "Connection to www.example.org:8080 failed"},
      {"blacklisted", "Page blacklisted",
       "http://www.example.org:8080/x.html is in the blacklisted gambling category"},
      {"virus", "Virus", "clamd detected: <span class=\"alert\">Eicar-Test</span>"},
      {"downloadlimit", "Download transfer limit exceeded",
       "You have exceeded your download limit of 1000 bytes"},
      {"uploadlimit", "Upload transfer limit exceeded",
       "You have exceeded your upload limit of 2000 bytes"},
      {"downloading", "Download in progress", "Transferred 512 of 4096 bytes"},
      {"badauth", "Authentication Required for ftp://www.example.org:8080/x.html",
       "value=\"www.example.org\""},
      {"noaccess", "Access denied", "Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = body(c.name);
    EXPECT_NE(text.find(std::string("<title>") + c.title + "</title>"), std::string::npos);
    EXPECT_NE(text.find(c.message), std::string::npos);
  }
  // The progress page reloads the same URL after a second.
  EXPECT_NE(body("downloading")
                .find("<meta http-equiv=\"refresh\" content=\"1; "
                      "URL=http://www.example.org:8080/x.html\">"),
            std::string::npos);
  // The login page puts the credentials in front of the host with one at sign.
  std::string login = body("badauth");
  EXPECT_NE(login.find("\":\" + encodeURIComponent(f.pass.value) + \"@\" + f.host.value"),
            std::string::npos);
  EXPECT_NE(login.find("not stored on the proxy's servers"), std::string::npos);
}

// Every page a browser may be shown instead of the one it asked for is valid HTML, filled with
// values that would break the markup if they were not escaped; the sample's own page likewise.
TEST_F(TemplatesTest, EveryHtmlPageIsValidWithHostileValues) {
  const std::string hostile = "a<b>&\"c'</title><script>x</script>";
  for (const char* name : {"HTTP_HOST", "HTTP_PORT", "HTTP_FILE", "HTTP_PROTO", "URL", "CATEGORY",
                           "AVSCANNER", "VIRUSNAME", "DOWNLOADLIMIT", "UPLOADLIMIT", "TRANSFERRED",
                           "SIZE", "IMAGESCORE", "IMAGETHRESHOLD", "REASON"})
    conn->variables[name] = hostile;
  // The progress page reloads its URL, which the checker reads as a URL: one that a request
  // line can carry, with what must still be escaped in an attribute.
  conn->variables["URL"] = "http://x.example/a?b=1&c='2'";
  std::vector<std::string> pages;
  for (const BuiltinTemplate& t : builtin_templates()) {
    if (t.mime != "text/html") continue;
    const std::string page = body(t.name.c_str());
    EXPECT_EQ(page.find("<script>x"), std::string::npos) << t.name;
    pages.push_back(page);
  }
  ASSERT_GT(pages.size(), 10u);
  std::ifstream sample(qvtest::source_dir() + "/etc/templates/notfound.html");
  pages.emplace_back(std::istreambuf_iterator<char>(sample), std::istreambuf_iterator<char>());
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "no HTML checker installed";
  const std::vector<std::string> problems = qvtest::html_problems(pages);
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

TEST_F(TemplatesTest, ProxyAutoConfigurationNamesThisProxy) {
  conn->variables["INTERFACE"] = "10.1.2.3";
  conn->variables["PORT"] = "3128";
  std::unique_ptr<Filebuf> pac = section->get(conn, "proxy.pac", nullptr);
  ASSERT_TRUE(pac);
  EXPECT_EQ(pac->type, "application/x-ns-proxy-autoconfig");
  std::string text(pac->view());
  EXPECT_NE(text.find("function FindProxyForURL(url, host)"), std::string::npos);
  EXPECT_NE(text.find("\"PROXY 10.1.2.3:3128;DIRECT\""), std::string::npos);
}

// ------------------------------------------------------------- variables --

TEST_F(TemplatesTest, VariableFilling) {
  struct Case {
    const char* mime;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"text/plain", "[@IP@]", "[10.0.0.9]"},
      {"text/plain", "mail@@example.org", "mail@example.org"},
      {"text/plain", "a@NOSUCH@b", "ab"},
      {"text/plain", "@IP@@PORT@", "10.0.0.98080"},
      {"text/plain", "@LOOP@", "@IP@"},  // a value is inserted, never filled again
      {"text/html", "<b>@IP@</b> @@", "<b>10.0.0.9</b> @"},
  };
  std::map<std::string, std::string> vars = {
      {"IP", "10.0.0.9"}, {"PORT", "8080"}, {"LOOP", "@IP@"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Filebuf b;
    b.Add(c.in);
    b.type = c.mime;
    template_variables_parse(vars, &b);
    EXPECT_EQ(b.view(), c.out);
  }
  // Names a page asks for are recorded, empty, whatever the page's type.
  EXPECT_EQ(vars.count("NOSUCH"), 1u);
  EXPECT_EQ(vars["NOSUCH"], "");
  Filebuf html;
  html.Add("@ALSOMISSING@");
  html.type = "text/html";
  template_variables_parse(vars, &html);
  EXPECT_EQ(vars.count("ALSOMISSING"), 1u);
}

TEST_F(TemplatesTest, HtmlPagesEscapeEveryValueAndOtherTypesDoNot) {
  const std::string hostile = "http://x.test/<script>alert(\"1\")</script>?a=1&b=2";
  const std::string escaped =
      "http://x.test/&lt;script&gt;alert(&quot;1&quot;)&lt;/script&gt;?a=1&amp;b=2";
  conn->variables["URL"] = hostile;
  conn->variables["HTTP_HOST"] = "h\"><script>x()</script>";

  std::string blocked = body("blocked");
  EXPECT_NE(blocked.find(escaped + " is blocked"), std::string::npos);
  EXPECT_EQ(blocked.find("<script>alert"), std::string::npos);
  // An attribute value cannot be closed from a variable.
  std::string login = body("badauth");
  EXPECT_NE(login.find("value=\"h&quot;&gt;&lt;script&gt;x()&lt;/script&gt;\""), std::string::npos);
  EXPECT_EQ(login.find("<script>x()"), std::string::npos);

  std::string page = dir.write("page.txt", "[@URL@]");
  struct Case {
    const char* mime;
    bool escapes;
  };
  const Case cases[] = {
      {"text/html", true},
      {"TEXT/HTML; charset=utf-8", true},
      {" text/html ;x", true},
      {"text/plain", false},
      {"", false},
      {"text/htmlx", false},
      {"application/json", false},
  };
  std::string items;
  for (size_t i = 0; i < std::size(cases); ++i)
    items += item({{"name", "t" + std::to_string(i)}, {"file", page}, {"mime", cases[i].mime}});
  load("", items);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mime);
    std::string name = "t" + std::to_string(i);
    EXPECT_EQ(body(name.c_str()), "[" + (cases[i].escapes ? escaped : hostile) + "]");
  }
  // Escaping works on a copy: the connection keeps the values as they are.
  EXPECT_EQ(conn->variables["URL"], hostile);
}

// ------------------------------------------------------------ configured --

TEST_F(TemplatesTest, ConfiguredTemplatesAreChosenByNameAndSelectors) {
  std::string a = dir.write("a.html", "A");
  std::string b = dir.write("b.html", "B");
  std::string c = dir.write("c.html", "C");
  std::string d = dir.write("d.html", "D");
  load("", item({{"name", "Sorry"}, {"file", a}, {"profiles", "staff"}}) +
               item({{"name", "sorry"}, {"file", b}, {"groups", "CN=Sales"}}) +
               item({{"name", "sorry"}, {"file", c}, {"enabled", "false"}}) +
               item({{"name", "sorry"}, {"file", d}, {"profiles", "!staff"}}) +
               item({{"name", "skipped"}, {"file", a}, {"skip", "true"}}) +
               item({{"name", "blank"}, {"file", ""}}) + item({{"name", ""}, {"file", a}}));
  struct Case {
    const char* groups;
    const char* profiles;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"", "staff", "SORRY", "A"},          // case-insensitive name, first match
      {"CN=Sales", "guest", "sorry", "B"},  // group selector
      {"", "guest", "sorry", "D"},          // disabled C is passed over
      {"", "", "sorry", "<null>"},          // !staff needs a non-empty list
      {"", "staff", "skipped", "<null>"},   // skip yields nothing
      {"", "staff", "blank", "<null>"},     // so does an empty file name
      {"", "staff", "", "<null>"},          // an empty name is never requested
      {"", "staff", "unheard-of", "<null>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " groups=" + k.groups + " profiles=" + k.profiles);
    conn->groups = StringList(k.groups, ',');
    conn->profiles = StringList(k.profiles, ',');
    EXPECT_EQ(body(k.name), k.expected);
  }
}

TEST_F(TemplatesTest, BuiltinTemplatesCannotBeReplaced) {
  std::string custom = dir.write("noaccess.html", "custom page");
  load("", item({{"name", "noaccess"}, {"file", custom}, {"code", "401"}}));
  int code = -1;
  std::string text = body("noaccess", &code);
  EXPECT_NE(text.find("<title>Access denied</title>"), std::string::npos);
  EXPECT_EQ(text.find("custom page"), std::string::npos);
  EXPECT_EQ(code, -1);
}

TEST_F(TemplatesTest, FilesResolveAgainstTheTemplateDirectory) {
  dir.write("rel.html", "relative");
  std::string elsewhere = dir.write("abs.html", "absolute");
  load(dir.path(), item({{"name", "rel"}, {"file", "rel.html"}}) +
                       item({{"name", "abs"}, {"file", elsewhere}}));
  EXPECT_EQ(section->directory_get(), dir.path());
  EXPECT_EQ(body("rel"), "relative");
  EXPECT_EQ(body("abs"), "absolute");
}

// A configuration and its pages are kept together, wherever the process was started from.
TEST_F(TemplatesTest, RelativeNamesAreTakenFromTheConfigurationFilesDirectory) {
  ConfigFileName config(dir.file("quorvelin.xml"));
  std::filesystem::create_directory(dir.file("pages"));
  dir.write("pages/in-dir.html", "from the template directory");
  dir.write("beside.html", "beside the configuration");
  load("pages", item({{"name", "in-dir"}, {"file", "in-dir.html"}}));
  EXPECT_EQ(body("in-dir"), "from the template directory");
  load("", item({{"name", "beside"}, {"file", "beside.html"}}));
  EXPECT_EQ(body("beside"), "beside the configuration");
}

TEST_F(TemplatesTest, StatusOfAConfiguredTemplate) {
  std::string page = dir.write("p.html", "p");
  struct Case {
    const char* code;
    int expected;
  };
  const Case cases[] = {{"404", 404}, {"-1", -7}, {"", -7}, {"0", -7}, {"1000", -7}};
  std::string items;
  for (size_t i = 0; i < std::size(cases); ++i)
    items += item({{"name", "c" + std::to_string(i)}, {"file", page}, {"code", cases[i].code}});
  load("", items);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].code);
    int code = -7;
    std::string name = "c" + std::to_string(i);
    EXPECT_EQ(body(name.c_str(), &code), "p");
    EXPECT_EQ(code, cases[i].expected);
  }
}

TEST_F(TemplatesTest, UnreadableFilesAreReportedOnceAtLoadAndTreatedAsNotConfigured) {
  qvtest::NativeLog log;
  std::filesystem::create_directory(dir.file("a-directory"));
  std::string fallback = dir.write("fallback.html", "fallback page");
  load("", item({{"name", "gone"}, {"file", dir.file("missing.html")}, {"code", "404"}}) +
               item({{"name", "folder"}, {"file", dir.file("a-directory")}}) +
               item({{"name", "gone"}, {"file", fallback}, {"code", "410"}}) +
               item({{"name", "off"}, {"file", dir.file("missing.html")}, {"enabled", "false"}}));
  int code = -1;
  EXPECT_EQ(body("gone", &code), "fallback page") << "the next template of that name serves";
  EXPECT_EQ(code, 410);
  EXPECT_EQ(body("folder"), "<null>");
  EXPECT_EQ(body("gone"), "fallback page");
  EXPECT_EQ(body("folder"), "<null>");

  std::vector<std::string> lines = log.lines();
  EXPECT_EQ(lines_containing(lines, "template gone: cannot read " + dir.file("missing.html") +
                                        " (No such file or directory): template not used"),
            1u);
  EXPECT_EQ(lines_containing(lines, "template folder: cannot read " + dir.file("a-directory") +
                                        " (not a regular file): template not used"),
            1u);
  EXPECT_EQ(lines_containing(lines, "template off:"), 0u) << "a disabled template is not looked at";
}

TEST_F(TemplatesTest, AFileGoneAfterTheLoadGivesNoPage) {
  std::string page = dir.write("page.html", "page");
  load("", item({{"name", "page"}, {"file", page}, {"code", "404"}}));
  ASSERT_EQ(body("page"), "page");
  std::filesystem::remove(page);
  int code = -1;
  EXPECT_EQ(body("page", &code), "<null>");
  EXPECT_EQ(code, -1);
}

TEST_F(TemplatesTest, ParseOffKeepsTheText) {
  std::string raw = dir.write("raw.txt", "@URL@ stays");
  load("", item({{"name", "raw"}, {"file", raw}, {"parse", "false"}}));
  EXPECT_EQ(body("raw"), "@URL@ stays");
  EXPECT_EQ(conn->variables.count("URL"), 0u);
}

TEST_F(TemplatesTest, UpdateReplacesTheRecords) {
  std::string a = dir.write("a.html", "A");
  load("", item({{"name", "one"}, {"file", a}}));
  EXPECT_EQ(body("one"), "A");
  load("", item({{"name", "two"}, {"file", a}}));
  EXPECT_EQ(body("one"), "<null>");
  EXPECT_EQ(body("two"), "A");
}

TEST_F(TemplatesTest, TheSampleConfigurationLoadsWithItsTemplatesOff) {
  const std::string sample = qvtest::source_dir() + "/etc/quorvelin.xml";
  ConfigFileName config(sample);
  std::string error;
  ASSERT_EQ(config_load(3, sample, &error), 1) << error;
  EXPECT_EQ(section->directory_get(), "templates");
  // Origin pages pass unchanged until a template is switched on.
  for (const char* profile : {"staff", "scripts"}) {
    conn->profiles = StringList(profile, ',');
    EXPECT_EQ(body("404"), "<null>") << profile;
    EXPECT_EQ(body("policy"), "<null>") << profile;
  }
}

TEST_F(TemplatesTest, TheSampleShipsEveryFileItNames) {
  const std::string sample = qvtest::source_dir() + "/etc/quorvelin.xml";
  ConfigFileName config(sample);
  // The sample with its templates switched on, read as if it were the sample itself.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(sample.c_str()));
  std::vector<std::string> names;
  for (pugi::xml_node t : doc.child("quorvelin").child("templates").children("template")) {
    t.child("enabled").text().set("true");
    names.push_back(t.child_value("name"));
  }
  ASSERT_EQ(names, (std::vector<std::string>{"404", "policy"}));
  std::string enabled = dir.file("enabled.xml");
  ASSERT_TRUE(doc.save_file(enabled.c_str()));

  qvtest::NativeLog log;
  std::string error;
  ASSERT_EQ(config_load(3, enabled, &error), 1) << error;
  EXPECT_EQ(lines_containing(log.lines(), "cannot read"), 0u);
  conn->variables["URL"] = "http://example.org/missing";
  conn->profiles = StringList("staff", ',');
  int code = -1;
  std::string page = body("404", &code);
  EXPECT_EQ(code, 404);
  EXPECT_NE(page.find("<title>Page not found</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("http://example.org/missing"), std::string::npos) << page;
  conn->profiles = StringList("scripts", ',');
  EXPECT_NE(body("policy").find("usage policy"), std::string::npos);
}

TEST_F(TemplatesTest, InsertAppendsToAPage) {
  Filebuf page;
  page.Add("<html>");
  EXPECT_TRUE(section->insert(conn, &page, "interface.css"));
  EXPECT_EQ(page.view().substr(0, 6), "<html>");
  EXPECT_NE(page.view().find("<style type=\"text/css\">", 6), std::string_view::npos);
  int size = page.size;
  EXPECT_FALSE(section->insert(conn, &page, "no-such-template"));
  EXPECT_EQ(page.size, size);
  EXPECT_FALSE(section->insert(conn, nullptr, "tooltip"));
  // Without a connection a page is still made, its variables empty.
  Filebuf alone;
  EXPECT_TRUE(section->insert(nullptr, &alone, "nodns"));
  EXPECT_NE(alone.view().find("DNS Lookup for  failed"), std::string_view::npos);
}

// ------------------------------------------------------------------- send --

TEST_F(TemplatesTest, SendAnswersWithTheTemplate) {
  std::string page = dir.write("nf.html", "<p>@HTTP_FILE@ is not here</p>");
  load("", item({{"name", "404"}, {"file", page}, {"mime", "text/html"}, {"code", "404"}}));
  conn->variables["HTTP_FILE"] = "/a&b";
  conn->keepalive = 1;
  set_request(HEADER_ABSOLUTE);

  auto [sent, r] = send("404", 200);
  ASSERT_TRUE(sent);
  const std::string expected = "<p>/a&amp;b is not here</p>";
  EXPECT_EQ(r.head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r.head;
  EXPECT_TRUE(r.has_line("X-Template: 404")) << r.head;
  EXPECT_TRUE(r.has_line("Content-Type: text/html")) << r.head;
  EXPECT_TRUE(r.has_line("Content-Length: " + std::to_string(expected.size()))) << r.head;
  EXPECT_TRUE(r.has_line("Cache-Control: no-cache")) << r.head;
  EXPECT_TRUE(r.has_line("Proxy-Connection: keep-alive")) << r.head;
  EXPECT_EQ(r.body, expected);

  EXPECT_EQ(conn->log.cachecode_id(), 2);
  EXPECT_EQ(conn->log.peercode_id(), 1);
  EXPECT_EQ(conn->log.peer, "quorvelin");
  EXPECT_EQ(conn->log.status, 404);
  EXPECT_EQ(conn->log.size, expected.size());
  EXPECT_EQ(conn->log.mime, "text/html");
  EXPECT_EQ(conn->rheader, nullptr) << "the previous response head is put back";
}

TEST_F(TemplatesTest, SendUsesTheCallersStatusAndPlainTextByDefault) {
  std::string note = dir.write("note.txt", "note");
  load("", item({{"name", "note"}, {"file", note}, {"mime", ""}}));
  set_request(HEADER_ORIGIN);

  auto [sent, r] = send("note", 403);
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << r.head;
  EXPECT_TRUE(r.has_line("Content-Type: text/plain")) << r.head;
  EXPECT_EQ(r.body, "note");
  EXPECT_EQ(conn->log.mime, "text/plain");

  auto [sent2, r2] = send("tinygif", 200);
  ASSERT_TRUE(sent2);
  EXPECT_TRUE(r2.has_line("Content-Type: image/gif")) << r2.head;
  EXPECT_EQ(r2.body, builtin_template_find("tinygif")->bytes());
}

TEST_F(TemplatesTest, AMissingFileSendsNothing) {
  load("", item({{"name", "gone"}, {"file", dir.file("nope.html")}, {"mime", "text/html"}}));
  auto [sent, r] = send("gone", 403);
  EXPECT_FALSE(sent);
  EXPECT_EQ(r.head, "");
}

TEST_F(TemplatesTest, HeadRequestsGetTheHeadOnly) {
  set_request(HEADER_ABSOLUTE);
  conn->flags |= CONN_HEAD;
  auto [sent, r] = send("noaccess", 403);
  ASSERT_TRUE(sent);
  std::unique_ptr<Filebuf> page = section->get(conn, "noaccess", nullptr);
  EXPECT_TRUE(r.has_line("Content-Length: " + std::to_string(page->size))) << r.head;
  EXPECT_EQ(r.body, "");
}

TEST_F(TemplatesTest, NothingIsSentWhenThereIsNoOneToAnswer) {
  struct Case {
    const char* what;
    const char* name;
    int request_type;
    unsigned flags;
    bool client_failed;
  };
  const Case cases[] = {
      {"CONNECT request", "noaccess", HEADER_CONNECT, 0, false},
      {"client gone", "noaccess", HEADER_ABSOLUTE, CONN_CLIENT_GONE, false},
      {"client failed", "noaccess", HEADER_ABSOLUTE, 0, true},
      {"unknown template", "no-such-page", HEADER_ABSOLUTE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_request(c.request_type);
    conn->flags = c.flags;
    conn->log.Reset();
    Loopback link;
    ASSERT_GE(link.proxy_end, 0);
    conn->client = std::make_unique<Socket>(link.proxy_end);
    conn->client->failed = c.client_failed;
    EXPECT_FALSE(section->send(c.name, conn, 403));
    conn->client.reset();
    EXPECT_EQ(link.received(), "");
    EXPECT_EQ(conn->log.status, 0);
  }
  conn->flags = 0;
  EXPECT_FALSE(section->send("noaccess", conn, 403)) << "no client socket";
  EXPECT_FALSE(section->send("noaccess", nullptr, 403));
}

TEST_F(TemplatesTest, AnUnreadRequestBodyIsDroppedOrTheConnectionClosed) {
  // The body is read off the client before the page, so the connection stays open for the
  // next request.
  set_request(HEADER_ABSOLUTE, HEADER_BODY_PENDING | HEADER_HAS_LENGTH);
  conn->header->content_length = 10;
  conn->keepalive = 1;
  std::string after;
  auto [sent, r] = send("noaccess", 403, "0123456789GET / HTTP/1.1\r\n", false, &after);
  ASSERT_TRUE(sent);
  EXPECT_EQ(after.substr(0, 14), "GET / HTTP/1.1");
  EXPECT_FALSE(conn->header->flags & HEADER_BODY_PENDING);
  EXPECT_TRUE(r.has_line("Proxy-Connection: keep-alive")) << r.head;
  EXPECT_EQ(conn->keepalive, 1);

  // A body the client never finishes cannot be taken off: the connection is not reused.
  set_request(HEADER_ABSOLUTE, HEADER_BODY_PENDING | HEADER_HAS_LENGTH);
  conn->header->content_length = 10;
  conn->keepalive = 1;
  auto [sent2, r2] = send("noaccess", 403, "0123", true);
  ASSERT_TRUE(sent2);
  EXPECT_TRUE(r2.has_line("Proxy-Connection: close")) << r2.head;
  EXPECT_EQ(conn->keepalive, 0);

  // No body pending: nothing is read, whatever the client sent next stays for the next request.
  set_request(HEADER_ABSOLUTE, HEADER_HAS_LENGTH);
  conn->header->content_length = 10;
  conn->keepalive = 1;
  conn->flags = 0;
  std::string next;
  auto [sent3, r3] = send("noaccess", 403, "GET / HTTP/1.1\r\n", false, &next);
  ASSERT_TRUE(sent3);
  EXPECT_EQ(next.substr(0, 14), "GET / HTTP/1.1");
  EXPECT_TRUE(r3.has_line("Proxy-Connection: keep-alive")) << r3.head;
  EXPECT_EQ(conn->flags & CONN_FAILED, 0u);
}

// ---------------------------------------------------------------- tables --

TEST(TemplateCodes, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Document Moved"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {500, "Internal Error"},
      {501, "Not Implemented"},
      {502, "Service Temporarily Unavailable"},
      {503, "Connection Failed"},
      {504, "Gateway Timeout"},
      {530, "Login incorrect"},
      // Registered codes without a text of the proxy's own get their standard phrase.
      {100, "Continue"},
      {101, "Switching Protocols"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {303, "See Other"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {402, "Payment Required"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      // Unused or unregistered.
      {306, "Unknown"},
      {299, "Unknown"},
      {418, "Unknown"},
      {0, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto& [code, phrase] : cases) EXPECT_STREQ(code_to_error(code), phrase) << code;
}

TEST(TemplateCodes, ConnectionErrorsToTemplates) {
  const std::pair<int, const char*> cases[] = {
      {-4, "badauth"}, {-3, "nodns"},   {-2, "noconnect"}, {NET_CONNECT_TIMEOUT, "noconnect"},
      {-1, "unknown"}, {-6, "unknown"}, {0, "unknown"},    {2, "unknown"},
  };
  for (const auto& [error, name] : cases) {
    EXPECT_STREQ(error_to_template(error), name) << error;
    EXPECT_NE(builtin_template_find(error_to_template(error)), nullptr);
  }
}

}  // namespace
