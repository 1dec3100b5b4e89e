// The proxy serving requests end to end: the real daemon with a configuration derived from the
// sample files, an origin server of the test's own on loopback, libcurl as the browser and raw
// sockets for pipelined, malformed and slow clients.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/filebuf.h"
#include "base/md5.h"
#include "core/mem.h"
#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/network.h"
#include "net/socket.h"
#include "origin_server.h"

namespace {

using qvtest::collect;
using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::remove_children;
using qvtest::Reply;
using qvtest::set_child;

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------- configuration

struct Rule {
  std::string addresses;  // IP range list; empty matches every client
  std::string rights = "proxy,transparent,host,connect";
};

// What a test changes in the sample configuration.
struct Settings {
  int ctimeout = 2;
  int timeout = 3;
  int keeptimeout = 10;
  std::string maxubuffer = "64K";
  std::string maxdbuffer = "2M";
  std::string cportrange = "443";
  bool compressout = false;
  int poolsize = 64;
  int pooltimeout = 60;
  bool allow_first = true;
  std::vector<Rule> allow = {Rule{"127.0.0.1"}};
  std::vector<Rule> deny;
  // Configured templates, each in a file of its own.
  struct Template {
    std::string name;
    std::string body;
    std::string code = "";      // "": 404 for "404", else the caller's status
    bool file_missing = false;  // the file it names is never written
  };
  std::vector<Template> templates;
  // The sample configuration exactly as shipped (with its template files), only listening on
  // the test's port; every other setting above is ignored.
  bool as_shipped = false;
  std::string loglevel;  // -d of the daemon; empty: the default
};

void add_rule(pugi::xml_node access, const char* kind, const Rule& rule) {
  pugi::xml_node r = access.append_child(kind);
  const std::pair<const char*, std::string> fields[] = {
      {"enabled", "true"},
      {"comment", "test rule"},
      {"log", "false"},
      {"groups", ""},
      {"interfaces", ""},
      {"addresses", rule.addresses},
      {"authenticate", "false"},
      {"user", ""},
      {"password", ""},
      {"access", rule.rights},
      {"bypass", ""},
      {"interface_user", ""},
      {"interface_password", ""},
      {"add_profiles", "staff"},
  };
  for (const auto& [name, value] : fields) set_child(r, name, value);
}

// The sample configuration, listening on `port` with the test's settings.
std::string config_text(const Settings& s, int port, const qvtest::TempDir& dir) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  if (s.as_shipped) {
    std::filesystem::copy(qvtest::source_dir() + "/etc/templates", dir.file("templates"));
    set_child(root.child("network").child("listen"), "port", std::to_string(port));
    std::ostringstream out;
    doc.save(out);
    return out.str();
  }

  pugi::xml_node general = root.child("general");
  set_child(general, "poolsize", std::to_string(s.poolsize));
  set_child(general, "pooltimeout", std::to_string(s.pooltimeout));
  // One rule for everybody: the sample's rule for a profile is dropped.
  general.remove_child(general.child("properties"));
  pugi::xml_node rule = general.child("properties");
  set_child(rule, "ctimeout", std::to_string(s.ctimeout));
  set_child(rule, "timeout", std::to_string(s.timeout));
  set_child(rule, "keeptimeout", std::to_string(s.keeptimeout));
  set_child(rule, "maxubuffer", s.maxubuffer);
  set_child(rule, "maxdbuffer", s.maxdbuffer);
  set_child(rule, "bufferwait", "0");
  set_child(rule, "cportrange", s.cportrange);
  set_child(rule, "compressout", s.compressout ? "true" : "false");
  set_child(rule, "via", "true");

  pugi::xml_node templates = root.child("templates");
  set_child(templates, "directory", dir.path());
  while (pugi::xml_node t = templates.child("template")) templates.remove_child(t);
  for (const Settings::Template& tpl : s.templates) {
    if (!tpl.file_missing) dir.write(tpl.name + ".html", tpl.body);
    std::string code = !tpl.code.empty() ? tpl.code : tpl.name == "404" ? "404" : "-1";
    pugi::xml_node t = templates.append_child("template");
    const std::pair<const char*, std::string> fields[] = {
        {"enabled", "true"},   {"comment", ""},    {"groups", ""},
        {"profiles", ""},      {"name", tpl.name}, {"file", tpl.name + ".html"},
        {"mime", "text/html"}, {"code", code},     {"skip", "false"},
        {"parse", "false"},
    };
    for (const auto& [field, value] : fields) set_child(t, field, value);
  }

  pugi::xml_node listen = root.child("network").child("listen");
  set_child(listen, "port", std::to_string(port));
  set_child(listen, "address", "127.0.0.1");

  // Profiles by time of day would make the logged profiles depend on the clock.
  remove_children(root.child("profiles"), "profile");

  pugi::xml_node access = root.child("access");
  set_child(access, "allow_first", s.allow_first ? "true" : "false");
  remove_children(access, "allow");
  remove_children(access, "deny");
  for (const Rule& r : s.allow) add_rule(access, "allow", r);
  for (const Rule& r : s.deny) add_rule(access, "deny", r);

  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// ---------------------------------------------------------------- the daemon

// The daemon on the sample configuration with the test's settings.
std::unique_ptr<Daemon> start_daemon(const qvtest::TempDir& dir, const Settings& settings) {
  std::vector<std::string> options;
  if (!settings.loglevel.empty()) options = {"-d", settings.loglevel};
  return std::make_unique<Daemon>(
      dir, [&](int port) { return config_text(settings, port, dir); }, options);
}

// Log level with the server pool's debug lines, which tell when an upstream connection has
// gone back to the pool.
const std::string kPoolDebugLevel = std::to_string(0x7FFFFFF | 0x8000000);

// ---------------------------------------------------------------- libcurl as the browser

// One curl handle: its connection to the proxy is kept alive between requests.
class Browser {
 public:
  explicit Browser(int proxy_port) : handle_(curl_easy_init()) {
    proxy_ = qvtest::loopback_proxy(proxy_port);
  }
  ~Browser() { curl_easy_cleanup(handle_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Reply fetch(const std::string& url, const std::function<void(CURL*)>& extra = nullptr) {
    return qvtest::proxy_fetch(proxy_, url, extra, handle_);
  }

 private:
  CURL* handle_;
  std::string proxy_;
};

// A body handed to curl piece by piece, so that it goes out chunked.
struct Upload {
  std::string data;
  size_t at = 0;
};

size_t upload_read(char* buf, size_t size, size_t n, void* arg) {
  auto* u = static_cast<Upload*>(arg);
  size_t take = std::min(size * n, std::min<size_t>(u->data.size() - u->at, 7000));
  memcpy(buf, u->data.data() + u->at, take);
  u->at += take;
  return take;
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// A text body made on the fly, too large to keep: lines of 64 characters repeating every 26
// lines, so every byte can be told from its offset alone.
class GeneratedText {
 public:
  static constexpr size_t kPeriod = 64 * 26;
  GeneratedText() {
    for (size_t i = 0; i < kPeriod; ++i)
      period_[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + (i / 64 + i % 64) % 26);
  }
  void fill(uint64_t offset, char* out, size_t n) const {
    for (size_t done = 0; done < n;) {
      size_t at = static_cast<size_t>((offset + done) % kPeriod);
      size_t take = std::min(n - done, kPeriod - at);
      memcpy(out + done, period_ + at, take);
      done += take;
    }
  }
  bool matches(uint64_t offset, const char* data, size_t n) const {
    for (size_t done = 0; done < n;) {
      size_t at = static_cast<size_t>((offset + done) % kPeriod);
      size_t take = std::min(n - done, kPeriod - at);
      if (memcmp(data + done, period_ + at, take) != 0) return false;
      done += take;
    }
    return true;
  }

 private:
  char period_[kPeriod];
};

const GeneratedText& generated_text() {
  static const GeneratedText text;
  return text;
}

OriginResponse generated_response(uint64_t size, OriginResponse::Framing framing,
                                  const std::string& type) {
  OriginResponse r = OriginResponse::text(200, "", type);
  r.framing = framing;
  r.chunk_size = 100000;
  r.generated_size = size;
  r.fill = [](uint64_t at, char* out, size_t n) { generated_text().fill(at, out, n); };
  return r;
}

// A body as curl hands it over, checked against the generated text as it arrives and never
// kept; `sample` runs after every MiB (to watch the daemon while the body flows).
struct BodyCheck {
  uint64_t received = 0;
  bool intact = true;
  std::function<void()> sample;
};

size_t check_body(char* data, size_t size, size_t n, void* arg) {
  auto* check = static_cast<BodyCheck*>(arg);
  size_t len = size * n;
  if (check->intact && !generated_text().matches(check->received, data, len)) check->intact = false;
  uint64_t before = check->received;
  check->received += len;
  if (check->sample && before >> 20 != check->received >> 20) check->sample();
  return len;
}

// ---------------------------------------------------------------- raw sockets

class RawClient {
 public:
  // `source`: the loopback address to connect from (null: the system's choice);
  // `receive_buffer`: bytes of receive buffer (0: the system's), for a client that takes its
  // time to read.
  explicit RawClient(int port, const char* source = nullptr, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (source != nullptr) {
      inet_pton(AF_INET, source, &a.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void close_now() {
    close(fd_);
    fd_ = -1;
  }
  // Ends the client's side; it still reads what comes.
  void end_sending() { shutdown(fd_, SHUT_WR); }

  // Reads what arrives within `timeout_s`; false when the peer closed (what came before is
  // kept).
  bool read_for(double timeout_s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      if (!read_once(20)) return false;
    }
    return true;
  }
  // Waits up to timeout_s for the proxy to close the connection.
  bool closed_within(double timeout_s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      if (!read_once(50)) return true;
    }
    return false;
  }

  // One whole response (head and its Content-Length or chunked body) out of the stream, or ""
  // when none came within timeout_s.
  std::string response(double timeout_s = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
      size_t length = complete_response(in_);
      if (length > 0) {
        std::string r = in_.substr(0, length);
        in_.erase(0, length);
        return r;
      }
      if (std::chrono::steady_clock::now() >= end || !read_once(50)) return "";
    }
  }
  const std::string& received() const { return in_; }

 private:
  // Length of the first complete response in `s`, 0 when it is not complete yet.
  static size_t complete_response(const std::string& s) {
    size_t head_end = s.find("\r\n\r\n");
    if (head_end == std::string::npos) return 0;
    size_t body = head_end + 4;
    std::string head = s.substr(0, body);
    std::smatch m;
    if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) {
      size_t n = std::stoul(m[1]);
      return s.size() >= body + n ? body + n : 0;
    }
    if (std::regex_search(head, std::regex("Transfer-Encoding: chunked", std::regex::icase))) {
      size_t end = s.find("\r\n0\r\n\r\n", body - 2);
      return end == std::string::npos ? 0 : end + 7;
    }
    return body;
  }
  bool read_once(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string body_of(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// ---------------------------------------------------------------- log records

// The records of a log file, without the legend line.
std::vector<std::string> records(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

bool any_contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return contains(line, text); });
}

// An access record with its time fields (start, elapsed) masked.
std::string masked_access(const std::string& record) {
  return std::regex_replace(record, std::regex("^\\d+\\.\\d{3} \\d+ "), "T E ");
}

// An extended record with its time fields (start in the id, elapsed, date) masked.
std::string masked_extended(const std::string& record) {
  std::string s = std::regex_replace(record, std::regex("^\"\\d+\\.\\d{3}-"), "\"T-");
  s = std::regex_replace(s, std::regex("^(\"[^\"]*\") \\d+ "), "$1 E ");
  return std::regex_replace(s, std::regex("\\[\\d{2}/\\w{3}/\\d{4}:\\d{2}:\\d{2}:\\d{2}\\]"),
                            "[D]");
}

// ---------------------------------------------------------------- fixture

class ProxyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  void start(const Settings& settings = Settings()) {
    daemon_ = start_daemon(dir_, settings);
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
  }
  void TearDown() override { daemon_.reset(); }

  // Waits until the access log holds n records.
  std::vector<std::string> access_records(size_t n) {
    std::vector<std::string> r;
    qvtest::eventually([&] {
      r = records(daemon_->access_log());
      return r.size() >= n;
    });
    return r;
  }

  std::string origin_url(const std::string& path) const { return origin_.url(path); }

  // The daemon's threads when nothing happens: main, service and signal threads, once the
  // start-up is over (listeners open before the last service threads start, so that is when
  // the daemon says it has started) and the worker that served the start-up check has ended.
  // -1 when it never settles.
  int settled_threads() {
    bool settled = qvtest::eventually([&] {
      return contains(daemon_->native_log(), " started, process ") && daemon_->workers() == 0;
    });
    return settled ? daemon_->threads() : -1;
  }

  qvtest::TempDir dir_;
  OriginServer origin_;
  std::unique_ptr<Daemon> daemon_;
};

// ---------------------------------------------------------------- requests and bodies

TEST_F(ProxyTest, GetHeadAndPostReachTheOriginAndComeBack) {
  start();
  origin_.on("/page", OriginResponse::text(200, "hello, world\n"));
  origin_.on_default([](const qvtest::OriginRequest& req) {
    return OriginResponse::text(200, req.method + " " + std::to_string(req.body.size()) + " " +
                                         std::to_string(req.chunked));
  });
  Browser browser(daemon_->port());

  Reply get = browser.fetch(origin_url("/page"));
  ASSERT_EQ(get.code, CURLE_OK);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello, world\n");
  EXPECT_EQ(get.header("Content-Type"), "text/plain");
  qvtest::OriginRequest seen = origin_.last_request();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/page");  // origin form towards the server
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(origin_.port()));
  EXPECT_TRUE(contains(seen.header("Via"), "(Quorvelin NTLM.RC.4.3.8.8)"));
  EXPECT_FALSE(seen.has_header("Proxy-Connection"));

  Reply head =
      browser.fetch(origin_url("/page"), [](CURL* h) { curl_easy_setopt(h, CURLOPT_NOBODY, 1L); });
  ASSERT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "13");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(origin_.last_request().method, "HEAD");

  // Bodies: one small enough to be read whole first, one streamed past the upload buffer
  // (64K here), and a chunked upload.
  const struct {
    const char* name;
    size_t size;
    bool chunked;
  } uploads[] = {{"small", 1000, false}, {"streamed", 3 << 20, false}, {"chunked", 200000, true}};
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    Upload body{pattern(u.size)};
    Reply post = browser.fetch(origin_url("/echo"), [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (u.chunked) {
        static curl_slist* chunked = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, chunked);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, upload_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &body);
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(u.size));
      }
    });
    ASSERT_EQ(post.code, CURLE_OK);
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, "POST " + std::to_string(u.size) + (u.chunked ? " 1" : " 0"));
    qvtest::OriginRequest req = origin_.last_request();
    EXPECT_TRUE(req.body == body.data) << "the origin got " << req.body.size() << " bytes";
  }
}

TEST_F(ProxyTest, ExpectContinueIsAnsweredWhetherTheBodyIsBufferedOrStreamed) {
  start();
  origin_.on_default([](const qvtest::OriginRequest& req) {
    return OriginResponse::text(
        200, "got " + std::to_string(req.body.size()) + " expect=" + req.header("Expect"));
  });
  origin_.on("/refuse", OriginResponse::text(413, "too big for me"));
  origin_.expectation("/refuse", OriginServer::Expectation::refuse);
  static curl_slist* expect = curl_slist_append(nullptr, "Expect: 100-continue");
  auto post = [&](const std::string& path, size_t size) {
    std::string body = pattern(size);
    return Browser(daemon_->port()).fetch(origin_url(path), [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, expect);
      // Without an interim answer the transfer would stall far beyond its time limit.
      curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    });
  };
  // Small enough to be read by the proxy first: the proxy gives leave itself, and the server
  // gets the whole body without being asked.
  Reply buffered = post("/buffered", 2000);
  ASSERT_EQ(buffered.code, CURLE_OK) << curl_easy_strerror(buffered.code);
  EXPECT_EQ(buffered.body, "got 2000 expect=");
  // Streamed: the server's own leave is passed on.
  Reply streamed = post("/streamed", 300000);
  ASSERT_EQ(streamed.code, CURLE_OK) << curl_easy_strerror(streamed.code);
  EXPECT_EQ(streamed.body, "got 300000 expect=100-continue");
  EXPECT_TRUE(origin_.last_request().sent_continue);
  // A server that answers at once instead: its answer is the response.
  Reply refused = post("/refuse", 300000);
  ASSERT_EQ(refused.code, CURLE_OK) << curl_easy_strerror(refused.code);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "too big for me");
}

TEST_F(ProxyTest, LargeAndChunkedResponsesArriveWhole) {
  start();
  std::string big = pattern(5 << 20);
  origin_.on("/big", OriginResponse::text(200, big, "application/octet-stream"));
  OriginResponse chunked = OriginResponse::text(200, pattern(300000));
  chunked.framing = OriginResponse::Framing::chunked;
  chunked.chunk_size = 10000;
  origin_.on("/chunked", chunked);
  OriginResponse until_close = OriginResponse::text(200, pattern(100000));
  until_close.framing = OriginResponse::Framing::close;
  origin_.on("/close", until_close);
  Browser browser(daemon_->port());

  Reply r = browser.fetch(origin_url("/big"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_TRUE(r.body == big) << r.body.size();

  r = browser.fetch(origin_url("/chunked"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(r.body == pattern(300000)) << r.body.size();

  // An HTTP/1.0 client cannot take chunks: it gets the body with its length.
  r = browser.fetch(origin_url("/chunked"), [](CURL* h) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  });
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.header("Content-Length"), "300000");
  EXPECT_TRUE(r.body == pattern(300000)) << r.body.size();

  r = browser.fetch(origin_url("/close"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_TRUE(r.body == pattern(100000)) << r.body.size();
}

TEST_F(ProxyTest, BufferedResponsesAreCompressedAndNeverSentTruncated) {
  Settings s;
  s.compressout = true;  // the sample rule compresses text/ types
  start(s);
  const std::string text = pattern(100000);
  origin_.on("/text", OriginResponse::text(200, text));
  OriginResponse cut = OriginResponse::text(200, text);
  cut.action = OriginResponse::Action::close_after_head;
  origin_.on("/cut", cut);
  Browser browser(daemon_->port());
  auto gzip_fetch = [&](const std::string& path) {
    return browser.fetch(origin_url(path),
                         [](CURL* h) { curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip"); });
  };

  Reply r = gzip_fetch("/text");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_LT(std::stoul(r.header("Content-Length")), text.size());
  EXPECT_TRUE(r.body == text) << r.body.size();  // curl decodes it

  // A client that asks for no coding gets the body as it is.
  r = browser.fetch(origin_url("/text"));
  EXPECT_EQ(r.header("Content-Encoding"), "");
  EXPECT_TRUE(r.body == text) << r.body.size();

  // The server stops after the head: the part that came must not pass for the whole.
  r = gzip_fetch("/cut");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("X-Template"), "badresponse");
}

// ---------------------------------------------------------------- bounded memory

// The daemon's resident memory over one stretch of a test: how far it grew above what it held
// at the start, by samples taken while the body flows and by the kernel's own peak.
class MemoryWatch {
 public:
  explicit MemoryWatch(const Daemon& d)
      : daemon_(d), base_(d.memory_kb("VmRSS")), peak_known_(d.memory_peak_reset()) {}
  void sample() { peak_ = std::max(peak_, daemon_.memory_kb("VmRSS")); }
  long growth_kb() {
    sample();
    long peak = peak_known_ ? std::max(peak_, daemon_.memory_kb("VmHWM")) : peak_;
    return peak - base_;
  }

 private:
  const Daemon& daemon_;
  long base_;
  bool peak_known_;
  long peak_ = 0;
};

// What a response body may add to the daemon's memory besides the buffering limit: its
// buffers, stacks and allocator slack.
constexpr long kMemorySlackKb = 6 * 1024;

// The address sanitizer keeps freed blocks back (up to 256 MB) to catch their later use, so
// under it resident memory tells nothing of what the daemon holds: a daemon started while this
// lives runs without that quarantine. Builds without the sanitizer ignore the variable.
class SanitizerQuarantineOff {
 public:
  SanitizerQuarantineOff() {
    const char* old = getenv("ASAN_OPTIONS");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("ASAN_OPTIONS", (had_ ? saved_ + ":" : "").append("quarantine_size_mb=0").c_str(), 1);
  }
  ~SanitizerQuarantineOff() {
    if (had_)
      setenv("ASAN_OPTIONS", saved_.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
  }
  SanitizerQuarantineOff(const SanitizerQuarantineOff&) = delete;
  SanitizerQuarantineOff& operator=(const SanitizerQuarantineOff&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

TEST_F(ProxyTest, ResponsesPastTheBufferLimitArriveWholeAndAreNeverHeldWhole) {
  Settings s;
  s.maxdbuffer = "1M";
  s.compressout = true;  // text is compressed for clients that take gzip, so it is held
  SanitizerQuarantineOff quarantine_off;
  start(s);
  using Framing = OriginResponse::Framing;
  constexpr uint64_t kSize = 32 << 20;
  const struct {
    const char* name;
    Framing framing;
    const char* type;
    const char* coding;  // Content-Encoding of the origin's body
    bool http10;
    bool gzip;                    // the client takes gzip
    const char* transfer_coding;  // as the client gets it
  } cases[] = {
      {"text without a length, for a client taking gzip", Framing::close, "text/plain", "", false,
       true, ""},
      {"chunked text, for a client taking gzip", Framing::chunked, "text/plain", "", false, true,
       "chunked"},
      {"chunked, for an HTTP/1.0 client", Framing::chunked, "application/octet-stream", "", true,
       false, ""},
      {"a coding the client does not take", Framing::close, "application/octet-stream", "x-test",
       false, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/past-limit" + std::to_string(n++);
    OriginResponse resp = generated_response(kSize, c.framing, c.type);
    if (*c.coding != '\0') resp.headers.emplace_back("Content-Encoding", c.coding);
    origin_.on(path, resp);
    MemoryWatch memory(*daemon_);
    BodyCheck check;
    check.sample = [&] { memory.sample(); };
    Reply r = Browser(daemon_->port()).fetch(origin_url(path), [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, check_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &check);
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
      curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
      if (c.gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
      if (c.http10) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    });
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(check.received, kSize);
    EXPECT_TRUE(check.intact) << "the body differs from what the origin sent";
    // Passed on as it came: neither decoded nor compressed, and never given a length it was
    // not sent with.
    EXPECT_EQ(r.header("Content-Encoding"), c.coding);
    EXPECT_EQ(r.header("Transfer-Encoding"), c.transfer_coding);
    EXPECT_EQ(r.header("Content-Length"), "");
    EXPECT_LT(memory.growth_kb(), 1024 + kMemorySlackKb);
  }
}

TEST_F(ProxyTest, CodedBodyThatWouldDecodePastTheLimitIsPassedOnAsItCame) {
  Settings s;
  s.maxdbuffer = "1M";
  SanitizerQuarantineOff quarantine_off;
  start(s);
  // 64 MiB of text that gzip squeezes far below the limit: small to hold, huge to decode.
  constexpr size_t kDecoded = 64 << 20;
  Filebuf coded;
  coded.Resize(static_cast<int>(kDecoded));
  generated_text().fill(0, coded.data, kDecoded);
  ASSERT_EQ(coded.Compress(1), 1);
  const std::string body(coded.data, static_cast<size_t>(coded.size));
  ASSERT_LT(body.size(), 1u << 20);
  OriginResponse resp = OriginResponse::text(200, body, "text/plain");
  resp.headers.emplace_back("Content-Encoding", "gzip");
  origin_.on("/bomb", resp);

  MemoryWatch memory(*daemon_);
  // The client takes no coding, so the proxy tries to decode the body for it.
  Reply r = Browser(daemon_->port()).fetch(origin_url("/bomb"), [](CURL* h) {
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  });
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
  EXPECT_LT(memory.growth_kb(), 1024 + kMemorySlackKb);
  EXPECT_TRUE(contains(daemon_->native_log(), "decoded content larger than 1048576 bytes"));
}

TEST_F(ProxyTest, TwoGigabyteTextWithoutALengthThroughTheSampleConfigurationIsNeverHeld) {
  // The sample's own rule: text is compressed for clients taking gzip, 2M may be held.
  Settings s;
  s.ctimeout = 30;
  s.timeout = 120;
  s.maxdbuffer = "2M";
  s.compressout = true;
  SanitizerQuarantineOff quarantine_off;
  start(s);
  constexpr uint64_t kSize = uint64_t{2} << 30;
  origin_.on("/2g", generated_response(kSize, OriginResponse::Framing::close, "text/plain"));
  MemoryWatch memory(*daemon_);
  BodyCheck check;
  check.sample = [&] { memory.sample(); };
  Reply r = Browser(daemon_->port()).fetch(origin_url("/2g"), [&](CURL* h) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, check_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &check);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 280L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  });
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(check.received, kSize);
  EXPECT_TRUE(check.intact);
  EXPECT_EQ(r.header("Content-Encoding"), "");
  EXPECT_LT(memory.growth_kb(), 2048 + kMemorySlackKb);
  EXPECT_TRUE(daemon_->running());
  // The record shows what the client got.
  std::vector<std::string> records = access_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(contains(records[0], " TCP_MISS/200 2147483648 GET ")) << records[0];
}

// The size an access record gives, -1 when it has none.
long long record_size(const std::string& record) {
  std::smatch m;
  if (!std::regex_search(record, m, std::regex(" [A-Z_]+/\\d+ (\\d+) "))) return -1;
  return std::stoll(m[1]);
}

TEST_F(ProxyTest, ClientThatReadsNothingIsLetGoAtTheTimeOutAndLoggedWithWhatItGot) {
  Settings s;
  s.timeout = 2;
  s.compressout = true;
  SanitizerQuarantineOff quarantine_off;
  start(s);
  constexpr uint64_t kSize = 256 << 20;
  origin_.on("/streamed", generated_response(kSize, OriginResponse::Framing::length,
                                             "application/octet-stream"));
  origin_.on("/held-then-passed-on",
             generated_response(kSize, OriginResponse::Framing::close, "text/plain"));
  size_t served = 0;
  for (const char* path : {"/streamed", "/held-then-passed-on"}) {
    SCOPED_TRACE(path);
    MemoryWatch memory(*daemon_);
    RawClient client(daemon_->port());
    ASSERT_TRUE(client.send("GET " + origin_url(path) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n"));
    // The client reads nothing; the worker must still finish the request (the record is
    // written at its end) once the client has taken nothing for the time-out.
    std::vector<std::string> lines;
    bool logged = qvtest::eventually(
        [&] {
          lines = records(daemon_->access_log());
          return lines.size() > served;
        },
        30);
    ASSERT_TRUE(logged) << "the worker is still busy with a client that reads nothing";
    long long size = record_size(lines[served]);
    ++served;
    EXPECT_GE(size, 0) << lines.back();
    EXPECT_LT(size, static_cast<long long>(kSize / 4)) << "far less than the object reached it";
    EXPECT_LT(memory.growth_kb(), 2048 + kMemorySlackKb) << "the object was queued in memory";
    // What the client can still read is exactly what the record claims.
    EXPECT_TRUE(client.closed_within(30));
    const std::string& got = client.received();
    size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(static_cast<long long>(got.size() - head_end - 4), size);
    EXPECT_TRUE(generated_text().matches(0, got.data() + head_end + 4, got.size() - head_end - 4));
  }
  EXPECT_TRUE(contains(daemon_->native_log(), "took nothing for 2 seconds"));
}

// ---------------------------------------------------------------- bodies passed on as they came

// The MD5 of a generated body, and of a body as curl hands it over piece by piece.
std::string generated_md5(uint64_t size) {
  Md5 md5;
  std::vector<char> piece(1 << 20);
  for (uint64_t at = 0; at < size; at += piece.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
    generated_text().fill(at, piece.data(), n);
    md5.update(piece.data(), n);
  }
  char hex[MD5_HEX_SIZE];
  md5.hex(hex);
  return hex;
}

struct HashedBody {
  uint64_t received = 0;
  Md5 md5;
  std::string hex() {
    char out[MD5_HEX_SIZE];
    md5.hex(out);
    return out;
  }
};

size_t hash_body(char* data, size_t size, size_t n, void* arg) {
  auto* body = static_cast<HashedBody*>(arg);
  body->md5.update(data, size * n);
  body->received += size * n;
  return size * n;
}

// What a client takes of a body sent in chunks of `chunk` bytes: the data and the framing.
uint64_t chunked_size(uint64_t size, uint64_t chunk) {
  uint64_t total = size + 5;  // the last chunk, "0\r\n\r\n"
  for (uint64_t at = 0; at < size; at += chunk) {
    char line[32];
    total += std::snprintf(line, sizeof line, "%llx\r\n",
                           static_cast<unsigned long long>(std::min(chunk, size - at))) +
             2;
  }
  return total;
}

TEST_F(ProxyTest, BodiesPassedOnAsTheyCameArriveWholeInEveryFramingWithoutBeingReadInto) {
  start();
  using Framing = OriginResponse::Framing;
  const struct {
    uint64_t size;
    Framing framing;
    const char* transfer_coding;
  } cases[] = {
      {1 << 20, Framing::length, ""},         {16 << 20, Framing::length, ""},
      {1 << 20, Framing::close, ""},          {16 << 20, Framing::close, ""},
      {1 << 20, Framing::chunked, "chunked"}, {16 << 20, Framing::chunked, "chunked"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    std::string path = "/as-it-came" + std::to_string(n++);
    SCOPED_TRACE(path + ": " + std::to_string(c.size) + " bytes, " + c.transfer_coding);
    const OriginResponse response =
        generated_response(c.size, c.framing, "application/octet-stream");
    origin_.on(path, response);
    const long long read_before = daemon_->io_count("rchar");
    HashedBody body;
    Reply r = Browser(daemon_->port()).fetch(origin_url(path), [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, hash_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    });
    const long long read_during = daemon_->io_count("rchar") - read_before;
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body.received, c.size);
    EXPECT_EQ(body.hex(), generated_md5(c.size));
    EXPECT_EQ(r.header("Transfer-Encoding"), c.transfer_coding);
    // The record tells what the client took, chunk framing included.
    uint64_t taken =
        c.framing == Framing::chunked ? chunked_size(c.size, response.chunk_size) : c.size;
    std::vector<std::string> lines = access_records(n);
    ASSERT_EQ(lines.size(), n);
    EXPECT_EQ(record_size(lines.back()), static_cast<long long>(taken)) << lines.back();
    // A body of known length or one that ends with the close is never read into the proxy
    // beyond what came along with the head. (The chunk-size lines of a chunked body are read
    // with what follows them.)
    if (c.framing != Framing::chunked) {
      ASSERT_GE(read_before, 0) << "no input figures for the daemon";
      EXPECT_LT(read_during, static_cast<long long>(c.size / 4));
    }
  }
}

TEST_F(ProxyTest, ServerSendingPastItsLengthGivesTheClientTheBodyAndNothingMore) {
  start();
  const std::string body = pattern(1 << 20);
  const std::string surplus = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsmuggled!";
  OriginResponse over = OriginResponse::text(200, body + surplus, "application/octet-stream");
  over.headers.emplace_back("Content-Length", std::to_string(body.size()));
  origin_.on("/over", over);
  origin_.on("/next", OriginResponse::text(200, "the next answer\n"));
  RawClient client(daemon_->port());
  auto request = [&](const std::string& path) {
    return client.send("GET " + origin_url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  };

  ASSERT_TRUE(request("/over"));
  std::string first = client.response(30);
  EXPECT_EQ(status_line(first), "HTTP/1.1 200 OK");
  EXPECT_TRUE(body_of(first) == body) << body_of(first).size() << " bytes";
  // The next request on the kept connection gets its own answer, untouched by the surplus.
  ASSERT_TRUE(request("/next"));
  std::string second = client.response(10);
  EXPECT_EQ(status_line(second), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(second), "the next answer\n");
  EXPECT_TRUE(client.read_for(0.3)) << "the connection was closed";
  EXPECT_EQ(client.received(), "") << "bytes past the length reached the client";
  std::vector<std::string> lines = access_records(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(record_size(lines[0]), static_cast<long long>(body.size())) << lines[0];
}

TEST_F(ProxyTest, ClientThatClosesMidBodyIsLoggedWithWhatItTookAndOthersAreServedOn) {
  start();
  constexpr uint64_t kSize = 64 << 20;
  origin_.on("/big", generated_response(kSize, OriginResponse::Framing::length,
                                        "application/octet-stream"));
  origin_.on("/small", OriginResponse::text(200, "still here\n"));
  {
    RawClient client(daemon_->port());
    ASSERT_TRUE(client.send("GET " + origin_url("/big") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(qvtest::eventually([&] {
      client.read_for(0.05);
      return client.received().size() > (1u << 20);
    }));
    // Gone with bytes unread: the proxy's next send meets a reset.
    client.close_now();
  }
  std::vector<std::string> lines = access_records(1);
  ASSERT_EQ(lines.size(), 1u) << "the worker is still busy with a client that has gone";
  long long size = record_size(lines[0]);
  EXPECT_GE(size, 1 << 20) << lines[0];
  EXPECT_LT(size, static_cast<long long>(kSize)) << lines[0];

  Reply r = Browser(daemon_->port()).fetch(origin_url("/small"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "still here\n");
  EXPECT_TRUE(daemon_->running());
  EXPECT_FALSE(contains(daemon_->native_log(), "Broken pipe"));
}

// ---------------------------------------------------------------- connections

TEST_F(ProxyTest, OneClientConnectionAndOneUpstreamConnectionServeManyRequests) {
  Settings s;
  s.loglevel = kPoolDebugLevel;
  start(s);
  origin_.on_default([](const qvtest::OriginRequest& req) {
    return OriginResponse::text(200, "path " + req.path);
  });
  Browser browser(daemon_->port());
  long connects = 0;
  for (int i = 0; i < 40; ++i) {
    std::string path = "/n" + std::to_string(i);
    Reply r = browser.fetch(origin_url(path));
    ASSERT_EQ(r.code, CURLE_OK) << i;
    ASSERT_EQ(r.body, "path " + path);
    connects += r.connects;
  }
  EXPECT_EQ(connects, 1);  // the client's connection was kept alive throughout
  EXPECT_EQ(origin_.connections_accepted(), 1u);
  // The origin counts a response once its last byte is out, which may be a moment after the
  // client already has it.
  EXPECT_TRUE(qvtest::eventually([&] { return origin_.requests_served() == 40u; }))
      << origin_.requests_served();

  // Separate clients, one after the other, share the pooled upstream connection too. The
  // connection goes back to the pool once the previous request is logged and reset, a moment
  // after its client has the answer.
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(qvtest::eventually([&] { return daemon_->pooled_upstreams() >= 40 + i; }));
    Browser other(daemon_->port());
    ASSERT_EQ(other.fetch(origin_url("/other")).status, 200);
  }
  EXPECT_EQ(origin_.connections_accepted(), 1u);
}

TEST_F(ProxyTest, HangupClosesListenersAndIdleConnectionsButFinishesRequestsUnderWay) {
  Settings s;
  s.ctimeout = 10;  // the slow server's answer is awaited for as long as this
  // Idle clients are not closed by their own time-outs while the test looks.
  s.timeout = 60;
  s.keeptimeout = 60;
  start(s);
  origin_.on("/page", OriginResponse::text(200, "page"));
  // A second server, so that the request under way does not take the pooled connection.
  OriginServer slow_origin;
  OriginResponse slow = OriginResponse::text(200, "slow page");
  slow.head_delay = std::chrono::milliseconds(3000);
  slow_origin.on("/slow", slow);
  const int idle_threads = settled_threads();
  ASSERT_GT(idle_threads, 0);

  // A keep-alive client parked after its request (its upstream connection pooled), and one
  // that connected and has said nothing yet: both wait in the client pool.
  RawClient parked(daemon_->port());
  ASSERT_TRUE(parked.send("GET " + origin_url("/page") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(status_line(parked.response()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(qvtest::eventually([&] { return daemon_->threads() == idle_threads; }));
  const int before_silent = daemon_->descriptors();
  RawClient silent(daemon_->port());
  ASSERT_TRUE(qvtest::eventually([&] { return daemon_->descriptors() >= before_silent + 1; }));
  // And one whose request is under way.
  RawClient busy(daemon_->port());
  ASSERT_TRUE(
      busy.send("GET " + slow_origin.url("/slow") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(slow_origin.wait_requests(1));

  const int before = daemon_->descriptors();
  kill(daemon_->pid(), SIGHUP);
  EXPECT_TRUE(parked.closed_within(10));
  EXPECT_TRUE(silent.closed_within(10));
  // Besides those two, the listener and the pooled upstream connection are closed.
  EXPECT_TRUE(qvtest::eventually([&] { return daemon_->descriptors() <= before - 4; }))
      << daemon_->descriptors() << " descriptors, " << before << " before";
  RawClient newcomer(daemon_->port());
  EXPECT_FALSE(newcomer.connected());

  std::string r = busy.response();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(r), "slow page");
  EXPECT_TRUE(daemon_->running());
}

TEST_F(ProxyTest, StaleUpstreamConnectionIsReplacedAndTheRequestSentAgain) {
  start();
  origin_.on("/a", OriginResponse::text(200, "first"));
  // The second request finds the pooled connection alive, but the server closes it instead
  // of answering (as servers do when their idle time-out meets a request); the request is
  // sent again on a fresh connection, where it is answered.
  std::atomic<int> asked{0};
  origin_.on("/b", [&asked](const qvtest::OriginRequest&) {
    OriginResponse r = OriginResponse::text(200, "second");
    if (asked++ == 0) r.action = OriginResponse::Action::close_without_answer;
    return r;
  });
  Browser browser(daemon_->port());
  ASSERT_EQ(browser.fetch(origin_url("/a")).body, "first");
  Reply r = browser.fetch(origin_url("/b"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "second");
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(origin_.connections_accepted(), 2u);
  EXPECT_TRUE(contains(daemon_->native_log(), "retry:1 to get response headers from 127.0.0.1"));

  // A connection the server closed while it sat in the pool is never used.
  origin_.close_idle_connections();
  EXPECT_EQ(browser.fetch(origin_url("/a")).body, "first");
  EXPECT_EQ(origin_.connections_accepted(), 3u);
}

TEST_F(ProxyTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  origin_.on_default([](const qvtest::OriginRequest& req) {
    return OriginResponse::text(200, "answer to " + req.path);
  });
  RawClient client(daemon_->port());
  ASSERT_TRUE(client.connected());
  std::string requests;
  for (int i = 1; i <= 3; ++i) {
    requests +=
        "GET " + origin_url("/p" + std::to_string(i)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  ASSERT_TRUE(client.send(requests));
  for (int i = 1; i <= 3; ++i) {
    std::string r = client.response();
    ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(body_of(r), "answer to /p" + std::to_string(i));
  }
}

// A kept-alive client whose next request is already there is served on by its worker without a
// trip through the client pool; once it goes quiet it is parked, and the pool gives it back to a
// worker when it speaks again.
TEST_F(ProxyTest, KeptAliveClientKeepsItsWorkerWhileItAsksAndIsParkedWhenQuiet) {
  Settings s;
  s.loglevel = kPoolDebugLevel;
  s.keeptimeout = 60;
  start(s);
  origin_.on_default([](const qvtest::OriginRequest& req) {
    return OriginResponse::text(200, "answer to " + req.path);
  });
  ASSERT_GT(settled_threads(), 0);
  const size_t from = daemon_->native_log().size();
  auto request = [&](const std::string& path) {
    return "GET " + origin_url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  const std::string parking = "adding connection to pool";
  RawClient client(daemon_->port());
  ASSERT_TRUE(client.send(request("/one") + request("/two")));
  for (const char* path : {"/one", "/two"}) {
    std::string r = client.response();
    ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK") << path;
    EXPECT_EQ(body_of(r), std::string("answer to ") + path);
  }
  std::string log;
  ASSERT_TRUE(qvtest::eventually([&] {
    log = daemon_->native_log().substr(from);
    return contains(log, parking);
  })) << "a quiet client is parked";
  size_t pipelined = log.find("Pipelined Request");
  ASSERT_NE(pipelined, std::string::npos) << log;
  EXPECT_LT(pipelined, log.find(parking)) << "parked before its second request was served";
  EXPECT_EQ(log.find(parking, log.find(parking) + 1), std::string::npos) << "parked twice";

  ASSERT_TRUE(client.send(request("/three")));
  std::string r = client.response();
  ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(r), "answer to /three");
}

TEST_F(ProxyTest, ParkedClientsHoldNoWorkerAndAreServedWhenTheyComeBack) {
  start();
  origin_.on_default(
      [](const qvtest::OriginRequest& req) { return OriginResponse::text(200, "ok " + req.path); });
  const int idle_threads = settled_threads();
  ASSERT_GT(idle_threads, 0);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(daemon_->port()));
    ASSERT_TRUE(clients.back()->send("GET " + origin_url("/first") +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  for (auto& c : clients) ASSERT_EQ(status_line(c->response()), "HTTP/1.1 200 OK");
  // Every client stays connected, yet the workers end once they have parked their clients.
  EXPECT_TRUE(qvtest::eventually([&] {
    return daemon_->workers() == 0 && daemon_->threads() == idle_threads;
  })) << daemon_->workers()
      << " workers, " << daemon_->threads() << " threads, " << idle_threads << " when idle";

  for (size_t i = 0; i < clients.size(); ++i) {
    std::string path = "/again" + std::to_string(i);
    ASSERT_TRUE(
        clients[i]->send("GET " + origin_url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string r = clients[i]->response();
    ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(body_of(r), "ok " + path);
  }
}

TEST_F(ProxyTest, NewClientsHoldNoWorkerUntilTheySpeak) {
  Settings s;
  s.timeout = 60;
  start(s);
  origin_.on_default(
      [](const qvtest::OriginRequest& req) { return OriginResponse::text(200, "ok " + req.path); });
  const int idle_threads = settled_threads();
  ASSERT_GT(idle_threads, 0);

  constexpr int kClients = 500;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(daemon_->port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // Every one of them has been accepted (each is a connection the daemon holds), and not one
  // holds a thread while it says nothing. The kernel hands a silent connection over only once
  // its deferred accept runs out, which a loaded machine can stretch.
  ASSERT_TRUE(qvtest::eventually([&] { return daemon_->connections() >= kClients; }, 60))
      << daemon_->connections() << " connections";
  EXPECT_EQ(daemon_->threads(), idle_threads);

  for (int i = 0; i < kClients; ++i) {
    const std::string path = "/late" + std::to_string(i);
    ASSERT_TRUE(
        clients[i]->send("GET " + origin_url(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string r = clients[i]->response();
    ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(body_of(r), "ok " + path);
  }
}

TEST_F(ProxyTest, FirstHeadIsDueWithinTheTimeOutCountedFromTheAccept) {
  Settings s;
  s.timeout = 6;
  start(s);
  const auto connected = std::chrono::steady_clock::now();
  RawClient silent(daemon_->port());
  RawClient late(daemon_->port());
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(late.connected());
  auto seconds_since_connect = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
  };
  // Nobody is closed before the time-out, however long the wait for a first byte.
  EXPECT_FALSE(late.closed_within(4));
  // A head begun this late has only what is left of the time-out to be completed.
  ASSERT_TRUE(late.send("GET " + origin_url("/") + " HTTP/1.1\r\n"));
  EXPECT_FALSE(silent.closed_within(5 - seconds_since_connect()));
  EXPECT_TRUE(silent.closed_within(10));
  EXPECT_TRUE(late.closed_within(10));
  // Counted from the head's first byte it would run to 10 seconds; the accept follows the
  // connect within about a second.
  EXPECT_LT(seconds_since_connect(), 8.5);
  EXPECT_EQ(silent.received(), "");
  EXPECT_EQ(late.received(), "");
  EXPECT_EQ(origin_.requests().size(), 0u);
}

TEST_F(ProxyTest, SilentAndSlowClientsAreReleasedAtTheTimeOut) {
  Settings s;
  s.timeout = 2;
  start(s);
  RawClient silent(daemon_->port());
  RawClient slow(daemon_->port());
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(slow.connected());
  // A head sent a byte at a time, each well within the idle time between lines, never ends
  // on its own: the proxy must give up on it.
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string head =
        "GET " + origin_url("/") + " HTTP/1.1\r\nX-Long: " + std::string(200, 'x') + "\r\n\r\n";
    for (char ch : head) {
      if (stop || !slow.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_TRUE(silent.closed_within(15));
  EXPECT_TRUE(slow.closed_within(15));
  stop = true;
  drip.join();
  EXPECT_EQ(origin_.requests().size(), 0u);
  // Nothing was requested, so nothing is recorded.
  EXPECT_TRUE(records(daemon_->access_log()).empty());
  EXPECT_TRUE(
      contains(daemon_->native_log(), "timeout waiting for request #0 header from 127.0.0.1"));
}

// ---------------------------------------------------------------- refusals

// The head of a response (through its empty line), "" when there is none.
std::string head_of(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(0, at + 4);
}

std::string status_code(const std::string& response) {
  std::smatch m;
  std::string line = status_line(response);
  return std::regex_search(line, m, std::regex("^HTTP/1\\.1 (\\d{3}) ")) ? m[1].str() : "";
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Many header lines that together pass the 64 KiB head bound, none of them too long itself.
std::string oversized_lines() {
  std::string lines;
  for (int i = 0; lines.size() < 70000; i++)
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  return lines;
}

TEST_F(ProxyTest, MalformedRequestsGetAStatusLineARecordAndTheClose) {
  start();
  origin_.on_default([](const qvtest::OriginRequest&) { return OriginResponse::text(200, "ok"); });
  const std::string url = origin_url("/r");
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string origin_host = "127.0.0.1:" + std::to_string(origin_.port());
  const std::string nul(1, '\0');
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: " + origin_host + "\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
    bool reaches_origin;  // the head goes upstream before the body shows the fault
  } cases[] = {
      {"method only", "GET\r\n\r\n", 400, false},
      {"HTTP/0.9 request line", "GET /r\r\n", 400, false},
      {"length and chunked",
       "POST " + url + " HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, false},
      {"two lengths",
       "POST " + url + " HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       400, false},
      {"unparsable length", "POST " + url + " HTTP/1.1\r\n" + host + "Content-Length: 5x\r\n\r\n",
       400, false},
      // One POST whose NUL would hide its length: cut there, the body would reach the origin
      // as a second request.
      {"NUL hiding the length",
       "POST " + url + " HTTP/1.1\r\n" + host + "X-A: a" + nul +
           "b\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
       400, false},
      {"CR without LF", "GET " + url + " HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", 400, false},
      {"CR CR LF", "GET " + url + " HTTP/1.1\r\n" + host + "X-A: a\r\r\n\r\n", 400, false},
      {"escape byte in a value", "GET " + url + " HTTP/1.1\r\n" + host + "X-A: \x1b[2J\r\n\r\n",
       400, false},
      {"blank in a field name", "GET " + url + " HTTP/1.1\r\n" + host + "X A: b\r\n\r\n", 400,
       false},
      {"control byte in a field name", "GET " + url + " HTTP/1.1\r\n" + host + "X\x01: b\r\n\r\n",
       400, false},
      {"line without colon", "GET " + url + " HTTP/1.1\r\n" + host + "just words\r\n\r\n", 400,
       false},
      {"HTTP/1.1 without Host", "GET /r HTTP/1.1\r\nAccept: */*\r\n\r\n", 400, false},
      {"two Host lines", "GET /r HTTP/1.1\r\nHost: " + origin_host + "\r\n" + host + "\r\n", 400,
       false},
      {"escaped NUL in the Host line",
       "GET /r HTTP/1.1\r\nHost: 127.0.0.1%00.example.invalid\r\n\r\n", 400, false},
      // Cut at the NUL the host would be 127.0.0.1, and rules for the whole name bypassed.
      {"escaped NUL in the target's host",
       "GET http://127.0.0.1%00.example.invalid:" + std::to_string(origin_.port()) +
           "/r HTTP/1.1\r\n" + host + "\r\n",
       400, false},
      {"bad chunk size",
       "POST " + url + " HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400, true},
      {"no line end after a chunk",
       "POST " + url + " HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n",
       400, true},
      {"request line over the line limit",
       "GET " + url + "?" + std::string(20000, 'q') + " HTTP/1.1\r\n" + host + "\r\n", 414, false},
      {"request line over the head bound", "GET " + url + "?" + std::string(70000, 'q'), 414,
       false},
      {"header line over the line limit",
       "GET " + url + " HTTP/1.1\r\n" + host + "X-Big: " + std::string(17000, 'b') + "\r\n\r\n",
       431, false},
      {"head over the head bound",
       "GET " + url + " HTTP/1.1\r\n" + host + oversized_lines() + "\r\n", 431, false},
      {"method longer than any in use",
       std::string(24, 'M') + " " + url + " HTTP/1.1\r\n" + host + "\r\n", 501, false},
      {"unknown transfer coding",
       "POST " + url + " HTTP/1.1\r\n" + host + "Transfer-Encoding: frob\r\n\r\n", 501, false},
      {"HTTP/1.2", "GET " + url + " HTTP/1.2\r\n" + host + "\r\n", 505, false},
      {"HTTP/2.0", "GET " + url + " HTTP/2.0\r\n" + host + "\r\n", 505, false},
  };
  size_t done = 0;
  size_t timeouts_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t connections = origin_.connections_accepted();
    std::string page_bytes = "?";
    {
      RawClient client(daemon_->port());
      ASSERT_TRUE(client.send(c.bytes));
      // The refusal is the last thing on the connection: the proxy closes it after the answer.
      EXPECT_TRUE(client.closed_within(10));
      const std::string& r = client.received();
      EXPECT_EQ(status_code(r), std::to_string(c.status)) << r.substr(0, 300);
      const std::string head = head_of(r);
      EXPECT_TRUE(contains(head, "\r\nConnection: close\r\n")) << head;
      EXPECT_TRUE(contains(head, "\r\nX-Template: ")) << head;
      std::smatch length;
      EXPECT_TRUE(std::regex_search(head, length, std::regex("\r\nContent-Length: (\\d+)\r\n")))
          << head;
      EXPECT_EQ(std::to_string(body_of(r).size()), length[1].str()) << head;
      page_bytes = std::to_string(body_of(r).size());
    }
    // Written once the client has closed; waited for, so each record is the case's own.
    std::vector<std::string> recs = access_records(done + 1);
    EXPECT_EQ(recs.size(), done + 1) << "no access record";
    if (recs.size() > done) {
      // The record counts the page the client was sent.
      EXPECT_TRUE(
          contains(recs.back(), " TCP_DENIED/" + std::to_string(c.status) + " " + page_bytes + " "))
          << recs.back();
    }
    done = recs.size();
    if (!c.reaches_origin) {
      EXPECT_EQ(origin_.connections_accepted(), connections);
    } else {
      // The origin may take that connection late on a loaded machine; it must not be counted
      // against the next case.
      static_cast<void>(
          qvtest::eventually([&] { return origin_.connections_accepted() > connections; }, 10));
    }
    if (done == 1) timeouts_before = occurrences(daemon_->native_log(), "timeout waiting");
  }
  // Nothing was ever answered by the origin, and the hidden request never reached it.
  EXPECT_TRUE(origin_.requests().empty());
  // Each refusal says why in the native log.
  const std::string log = daemon_->native_log();
  for (const char* why :
       {"request refused with 400: control byte in a header line",
        "request refused with 400: HTTP/1.1 request without Host",
        "request refused with 400: invalid Host line",
        "request refused with 400: invalid request body", "request refused with 414: ",
        "request refused with 431: ", "request refused with 501: method not implemented",
        "request refused with 505: "})
    EXPECT_TRUE(contains(log, why)) << why;
  // A head over the bound is a refusal, not a client that went quiet (the daemon's start-up
  // probe, which closed without a word, was logged before the first record).
  EXPECT_EQ(occurrences(log, "timeout waiting"), timeouts_before);
}

TEST_F(ProxyTest, MalformedSecondRequestEndsAKeptAliveConnection) {
  start();
  origin_.on("/first", OriginResponse::text(200, "first"));
  std::string page_bytes = "?";
  {
    RawClient client(daemon_->port());
    ASSERT_TRUE(
        client.send("GET " + origin_url("/first") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string first = client.response();
    ASSERT_EQ(status_code(first), "200") << first;
    ASSERT_TRUE(client.send("GET " + origin_url("/second") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                            "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy"));
    EXPECT_TRUE(client.closed_within(10));
    EXPECT_EQ(status_code(client.received()), "400") << client.received();
    page_bytes = std::to_string(body_of(client.received()).size());
  }
  std::vector<std::string> recs = access_records(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(contains(recs[1], " TCP_DENIED/400 " + page_bytes + " ")) << recs[1];
  EXPECT_EQ(origin_.requests().size(), 1u);
}

TEST_F(ProxyTest, MisbehavingOriginResponsesGetTheBadResponsePage) {
  start();
  auto raw = [](std::string bytes) {
    OriginResponse r;
    r.raw = std::move(bytes);
    return r;
  };
  const struct {
    const char* name;
    std::string bytes;
    int status;  // what the client gets
  } cases[] = {
      // The NUL would hide the length: the body would run on and the client hang.
      {"NUL hiding the length",
       "HTTP/1.1 200 OK\r\nX-A: a" + std::string(1, '\0') + "b\r\nContent-Length: 4\r\n\r\nbody",
       502},
      {"CR without LF", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 4\r\n\r\nbody", 502},
      {"control byte in a name", "HTTP/1.1 200 OK\r\nX\x01Y: a\r\nContent-Length: 4\r\n\r\nbody",
       502},
      {"status above 599", "HTTP/1.1 600 Odd\r\nContent-Length: 4\r\n\r\nbody", 502},
      {"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 4\r\n\r\nbody", 502},
      {"two-digit status", "HTTP/1.1 20 Odd\r\nContent-Length: 4\r\n\r\nbody", 502},
      {"switching protocols unasked",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       502},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nbody", 502},
      {"head over the head bound", "HTTP/1.1 200 OK\r\n" + oversized_lines() + "\r\nbody", 502},
      // A tab is the one control byte a field may hold.
      {"tab in a value", "HTTP/1.1 200 OK\r\nX-A: a\tb\r\nContent-Length: 4\r\n\r\nbody", 200},
  };
  Browser browser(daemon_->port());
  size_t done = 0;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/case" + std::to_string(index++);
    origin_.on(path, raw(c.bytes));
    Reply r = browser.fetch(origin_url(path));
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> recs = access_records(done + 1);
    EXPECT_EQ(recs.size(), done + 1) << "no access record";
    if (recs.size() > done) {
      EXPECT_TRUE(contains(recs.back(), "/" + std::to_string(c.status) + " ")) << recs.back();
    }
    done = recs.size();
    if (c.status == 502) {
      EXPECT_EQ(r.header("X-Template"), "badresponse");
      EXPECT_TRUE(contains(r.body, "Bad Response"));
    } else {
      EXPECT_EQ(r.body, "body");
    }
  }
  EXPECT_TRUE(contains(daemon_->native_log(), "refused: status outside 100-599"));
  EXPECT_TRUE(daemon_->running());
}

TEST_F(ProxyTest, TransparentRequestsTakeTheirHostFromTheHostLine) {
  start();
  origin_.on("/t", OriginResponse::text(200, "transparent"));
  const std::string origin_host = "127.0.0.1:" + std::to_string(origin_.port());
  RawClient client(daemon_->port());
  ASSERT_TRUE(client.send("GET /t HTTP/1.1\r\nHost: " + origin_host + "\r\n\r\n"));
  std::string r = client.response();
  ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(r), "transparent");
  EXPECT_EQ(origin_.last_request().header("Host"), origin_host);
  // The client does not know it talks to a proxy.
  EXPECT_TRUE(contains(r, "\r\nConnection: keep-alive\r\n")) << r;
  EXPECT_FALSE(contains(r, "Proxy-Connection")) << r;

  // Any host on the proxy's own port would send the request back into the proxy.
  RawClient loop(daemon_->port());
  ASSERT_TRUE(loop.send("GET /t HTTP/1.1\r\nHost: elsewhere.example:" +
                        std::to_string(daemon_->port()) + "\r\n\r\n"));
  r = loop.response();
  EXPECT_TRUE(contains(r, "X-Template: nofile")) << r;
  // The two clients' records may be written in either order.
  std::vector<std::string> recs = access_records(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(any_contains(recs, " TCP_MISS/200 ")) << recs[0] << "\n" << recs[1];
  const std::string page_bytes = std::to_string(body_of(r).size());
  EXPECT_TRUE(any_contains(recs, " TCP_DENIED/405 " + page_bytes + " GET ")) << recs[0] << "\n"
                                                                             << recs[1];
  EXPECT_EQ(origin_.requests().size(), 1u);
}

// ---------------------------------------------------------------- CONNECT

TEST_F(ProxyTest, ConnectTunnelsToAnAllowedPort) {
  OriginServer tls(OriginServer::Mode::tls);
  tls.on("/secret", OriginResponse::text(200, "through the tunnel"));
  Settings s;
  s.cportrange = "443," + std::to_string(tls.port());
  start(s);

  {
    Browser browser(daemon_->port());
    Reply r = browser.fetch(tls.url("/secret"), [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
      curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file().c_str());
    });
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, "through the tunnel");
    EXPECT_TRUE(contains(r.head, "HTTP/1.1 200 Connection Established"));
  }
  // The tunnel is recorded once the browser has closed it.
  std::vector<std::string> recs = access_records(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(contains(recs[0], " TCP_MISS/200 ")) << recs[0];
}

// A listener whose accept queue is full: a further connection attempt gets no answer at all.
class Unanswering {
 public:
  Unanswering() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 8; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
  }
  ~Unanswering() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  Unanswering(const Unanswering&) = delete;
  Unanswering& operator=(const Unanswering&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(ProxyTest, ConnectWithoutATunnelGetsAStatusLineAndIsClosed) {
  Unanswering unanswering;
  const int closed_port = qvtest::free_port();
  Settings s;
  s.cportrange = "443," + std::to_string(closed_port) + "," + std::to_string(unanswering.port());
  // Clients from 127.0.0.2 may use the proxy, but not for tunnels.
  s.allow = {Rule{"127.0.0.1"}, Rule{"127.0.0.2", "proxy,transparent,host"}};
  start(s);
  const std::string disallowed = "127.0.0.1:" + std::to_string(origin_.port());

  const struct {
    const char* name;
    const char* source;
    std::string target;
    std::string after_head;  // bytes the client sends on without waiting for the answer
    const char* status;
    const char* record;
    std::string extended;  // in the extended record; empty: not looked at
  } cases[] = {
      {"port not allowed", nullptr, disallowed, "", "HTTP/1.1 403 Forbidden",
       "TCP_DENIED/403 0 CONNECT ",
       "\"security-restrictions CONNECT:" + std::to_string(origin_.port()) + "\""},
      {"refused with bytes already sent on", nullptr, disallowed, "\x16\x03\x01 hello",
       "HTTP/1.1 403 Forbidden", "TCP_DENIED/403 0 CONNECT ", ""},
      {"no right to tunnel", "127.0.0.2", "127.0.0.1:443", "", "HTTP/1.1 403 Forbidden",
       "TCP_DENIED/403 0 CONNECT ", "\"security CONNECT Method\""},
      {"name does not resolve", nullptr, "no-such-host.invalid:443", "",
       "HTTP/1.1 503 Connection Failed", " TCP_CONNECTION_FAILED/503 ", ""},
      {"connection refused", nullptr, "127.0.0.1:" + std::to_string(closed_port), "",
       "HTTP/1.1 502 Service Temporarily Unavailable", " TCP_CONNECTION_FAILED/502 ", ""},
      {"no answer in time", nullptr, "127.0.0.1:" + std::to_string(unanswering.port()), "",
       "HTTP/1.1 504 Gateway Timeout", " TCP_CONNECTION_FAILED/504 ", ""},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(daemon_->port(), c.source);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n\r\n" +
                            c.after_head));
    EXPECT_TRUE(client.closed_within(15));
    const std::string& r = client.received();
    EXPECT_EQ(status_line(r), c.status);
    EXPECT_TRUE(contains(r, "\r\nContent-Length: 0\r\n")) << r;
    // A head alone: no page follows it.
    EXPECT_EQ(r.find("\r\n\r\n") + 4, r.size()) << r;

    std::vector<std::string> recs = access_records(++n);
    ASSERT_EQ(recs.size(), n);
    EXPECT_TRUE(contains(recs.back(), c.record)) << recs.back();
    if (!c.extended.empty()) {
      std::vector<std::string> ext = records(daemon_->extended_log());
      ASSERT_EQ(ext.size(), n);
      EXPECT_TRUE(contains(ext.back(), c.extended)) << ext.back();
    }
  }
  EXPECT_EQ(origin_.connections_accepted(), 0u);
}

// A server for one connection at a time, which runs `session` on each it accepts.
class SessionServer {
 public:
  explicit SessionServer(std::function<void(int fd)> session) : session_(std::move(session)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 8);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        session_(fd);
        close(fd);
      }
    });
  }
  ~SessionServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;
  int port() const { return port_; }

 private:
  std::function<void(int)> session_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Everything the peer sends until it ends its side (or goes quiet for 10 seconds).
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return out;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(ProxyTest, TunnelCarriesEachDirectionUntilItsOwnEnd) {
  std::mutex lock;
  std::string heard;  // what the server read, guarded by lock
  // The client asks and ends its side; the server answers only once it has read to the end.
  SessionServer answers_at_end([&](int fd) {
    std::string question = read_to_end(fd);
    std::string answer = "read " + std::to_string(question.size()) + " bytes: " + question;
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  // The server speaks first and ends its side; the client has more to say afterwards.
  SessionServer speaks_first([&](int fd) {
    send(fd, "hello", 5, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string words = read_to_end(fd);
    std::lock_guard<std::mutex> guard(lock);
    heard = words;
  });
  Settings s;
  s.cportrange = std::to_string(answers_at_end.port()) + "," + std::to_string(speaks_first.port());
  start(s);
  auto open_tunnel = [&](RawClient& client, int port) {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    ASSERT_EQ(status_line(client.response()), "HTTP/1.1 200 Connection Established");
  };

  {
    RawClient client(daemon_->port());
    open_tunnel(client, answers_at_end.port());
    ASSERT_TRUE(client.send("question"));
    client.end_sending();
    EXPECT_TRUE(client.closed_within(10));
    EXPECT_EQ(client.received(), "read 8 bytes: question");
  }
  {
    RawClient client(daemon_->port());
    open_tunnel(client, speaks_first.port());
    // The server's end reaches the client, whose side stays open.
    EXPECT_TRUE(client.closed_within(10));
    EXPECT_EQ(client.received(), "hello");
    ASSERT_TRUE(client.send("goodbye"));
    client.end_sending();
    EXPECT_TRUE(qvtest::eventually([&] {
      std::lock_guard<std::mutex> guard(lock);
      return heard == "goodbye";
    }));
  }
  // Each tunnel is recorded with every byte it carried.
  std::vector<std::string> recs = access_records(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(any_contains(recs, " TCP_MISS/200 30 CONNECT ")) << recs[0] << "\n" << recs[1];
  EXPECT_TRUE(any_contains(recs, " TCP_MISS/200 12 CONNECT ")) << recs[0] << "\n" << recs[1];
}

TEST_F(ProxyTest, BusyTunnelWritesNoErrorsToTheLog) {
  const std::string big = pattern(1 << 20);
  origin_.on("/big", OriginResponse::text(200, big));
  Settings s;
  s.cportrange = std::to_string(origin_.port());
  start(s);
  // A client with a small receive buffer: the proxy's writes keep finding the queue full.
  RawClient client(daemon_->port(), nullptr, 4096);
  const std::string target = "127.0.0.1:" + std::to_string(origin_.port());
  ASSERT_TRUE(client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  ASSERT_EQ(status_line(client.response()), "HTTP/1.1 200 Connection Established");
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  std::string r = client.response(30);
  ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_TRUE(body_of(r) == big) << body_of(r).size();
  client.close_now();
  ASSERT_EQ(access_records(1).size(), 1u);
  std::istringstream log(daemon_->native_log());
  for (std::string line; std::getline(log, line);)
    EXPECT_FALSE(contains(line, "net_proxy") && contains(line, "error: ")) << line;
}

// ---------------------------------------------------------------- upstream failures

TEST_F(ProxyTest, UnreachableOrSilentUpstreamGetsTheErrorPage) {
  start();
  OriginResponse silent;
  silent.action = OriginResponse::Action::never_answer;
  origin_.on("/silent", silent);
  const int closed_port = qvtest::free_port();
  Browser browser(daemon_->port());

  OriginResponse hang_up;
  hang_up.action = OriginResponse::Action::close_without_answer;
  origin_.on("/hang-up", hang_up);
  // Each failure goes out with the status its record keeps, so that curl -f, update tools and
  // caches never take it for a success.
  const struct {
    std::string url;
    const char* page;
    int status;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "noconnect", 502},
      {origin_url("/silent"), "noconnect", 504},
      {origin_url("/hang-up"), "noconnect", 502},
      {"http://no-such-host.invalid/", "nodns", 503},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Reply r = browser.fetch(c.url);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("X-Template"), c.page);
    std::vector<std::string> recs = access_records(++n);
    ASSERT_EQ(recs.size(), n);
    EXPECT_TRUE(contains(recs.back(), " TCP_CONNECTION_FAILED/" + std::to_string(c.status) + " " +
                                          std::to_string(r.body.size()) + " "))
        << recs.back();
  }
}

TEST_F(ProxyTest, ConfiguredStatusTemplateReplacesTheServersPage) {
  Settings s;
  s.templates = {{"404", "<p>our own not-found page</p>"}};
  start(s);
  origin_.on("/gone", OriginResponse::text(404, "server's own page"));
  Browser browser(daemon_->port());
  Reply r = browser.fetch(origin_url("/gone"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "<p>our own not-found page</p>");
}

TEST_F(ProxyTest, SampleConfigurationPassesTheOriginsNotFoundPageUnchanged) {
  Settings s;
  s.as_shipped = true;
  start(s);
  OriginResponse missing = OriginResponse::text(404, "the origin's own page\n", "text/html");
  missing.reason = "Not Here";
  origin_.on("/missing", missing);
  Browser browser(daemon_->port());
  Reply r = browser.fetch(origin_url("/missing"));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.1 404 Not Here");
  EXPECT_EQ(r.header("X-Template"), "");
  EXPECT_EQ(r.body, "the origin's own page\n");
  EXPECT_FALSE(contains(daemon_->native_log(), "cannot read")) << daemon_->native_log();
}

TEST_F(ProxyTest, TemplateWithAnUnreadableFileIsReportedOnceAndNotUsed) {
  Settings s;
  s.templates = {{"404", "", "", true}};
  start(s);
  origin_.on("/gone", OriginResponse::text(404, "server's own page"));
  Browser browser(daemon_->port());
  for (int i = 0; i < 2; ++i) {
    Reply r = browser.fetch(origin_url("/gone"));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("X-Template"), "");
    EXPECT_EQ(r.body, "server's own page");
  }
  std::vector<std::string> lines = records(daemon_->native_log());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            return contains(line, "warn: template: template 404: cannot read " +
                                                      dir_.file("404.html"));
                          }),
            1)
      << daemon_->native_log();
}

// Responses relayed from the server keep its status line's phrase; the proxy's own pages say
// the standard phrase of their code.
TEST_F(ProxyTest, StatusLinesCarryTheServersPhraseOrTheStandardOne) {
  Settings s;
  s.templates = {{"404", "<p>moved away for good</p>", "410"}};
  start(s);
  const struct {
    const char* path;
    int status;
    const char* reason;
    const char* line;  // what the client sees
  } cases[] = {
      {"/gone", 410, "Gone", "HTTP/1.1 410 Gone"},
      {"/custom", 299, "Custom Phrase Here", "HTTP/1.1 299 Custom Phrase Here"},
      {"/teapot", 418, "I'm a teapot", "HTTP/1.1 418 I'm a teapot"},
      {"/fine", 200, "Fine Thanks", "HTTP/1.1 200 Fine Thanks"},
      // Replaced by the configured status template, which answers with its own code 410.
      {"/not-here", 404, "Not Here", "HTTP/1.1 410 Gone"},
  };
  for (const auto& c : cases) {
    OriginResponse response = OriginResponse::text(c.status, "body of " + std::string(c.path));
    response.reason = c.reason;
    origin_.on(c.path, response);
  }
  Browser browser(daemon_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = browser.fetch(origin_url(c.path));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), c.line);
  }
  // The proxy's own page for a server it cannot reach keeps its traditional text.
  Reply r = browser.fetch("http://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.head.substr(0, r.head.find("\r\n")), "HTTP/1.1 502 Service Temporarily Unavailable");
}

// ---------------------------------------------------------------- access rules

TEST_F(ProxyTest, AccessRulesAdmitAndRefuseInBothOrders) {
  origin_.on("/", OriginResponse::text(200, "admitted"));
  const Rule local{"127.0.0.1"};
  const Rule elsewhere{"10.0.0.0-10.255.255.255"};
  const struct {
    const char* name;
    bool allow_first;
    std::vector<Rule> allow, deny;
    bool admitted;
  } cases[] = {
      {"allow first, allowed", true, {local}, {}, true},
      {"allow first, no allow rule matches", true, {elsewhere}, {}, false},
      {"allow first, allowed then denied", true, {local}, {local}, false},
      {"deny first, nothing matches", false, {}, {elsewhere}, true},
      {"deny first, denied", false, {}, {local}, false},
      {"deny first, denied then allowed", false, {local}, {local}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    Settings s;
    s.allow_first = c.allow_first;
    s.allow = c.allow;
    s.deny = c.deny;
    std::unique_ptr<Daemon> daemon = start_daemon(dir, s);
    ASSERT_TRUE(daemon->ready());
    Browser browser(daemon->port());
    Reply r = browser.fetch(origin_url("/"));
    ASSERT_EQ(r.code, CURLE_OK);
    if (c.admitted) {
      EXPECT_EQ(r.body, "admitted");
    } else {
      EXPECT_TRUE(contains(r.body, "Access denied"));
    }
    std::vector<std::string> recs;
    qvtest::eventually([&] { return !(recs = records(daemon->access_log())).empty(); });
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(contains(recs[0], c.admitted ? " TCP_MISS/200 " : " TCP_DENIED/403 ")) << recs[0];
  }
}

// ---------------------------------------------------------------- log records

TEST_F(ProxyTest, AccessAndExtendedRecordsFollowTheirFormats) {
  start();
  origin_.on("/r", OriginResponse::text(200, "12345", "text/html; charset=utf-8"));
  Browser browser(daemon_->port());
  Reply r = browser.fetch(origin_url("/r"), [](CURL* h) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, "test-agent/1.0");
    curl_easy_setopt(h, CURLOPT_REFERER, "http://referer.example/");
  });
  ASSERT_EQ(r.status, 200);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/r";
  const std::string port = std::to_string(daemon_->port());

  std::vector<std::string> access = access_records(1);
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(masked_access(access[0]), "T E 127.0.0.1 TCP_MISS/200 5 GET " + url +
                                          " anonymous@127.0.0.1 DIRECT/127.0.0.1 text/html");
  EXPECT_EQ(daemon_->access_log().substr(0, 1), "#");

  std::vector<std::string> ext;
  qvtest::eventually([&] { return !(ext = records(daemon_->extended_log())).empty(); });
  ASSERT_EQ(ext.size(), 1u);
  // Client ids count from 1; the start-up check that the daemon listens was client 1.
  EXPECT_EQ(masked_extended(ext[0]),
            "\"T-2-127.0.0.1-" + port + "\" E 127.0.0.1 \"anonymous@127.0.0.1\" \"2\" [D] \"GET " +
                url + "\" 200 5 \"http://referer.example/\" \"test-agent/1.0\" text/html \"- -\" " +
                "\"staff\" \"127.0.0.1:" + port + "\"");
}

// Text a client or a server chose (User-Agent, Referer, Content-Type) cannot add fields to a
// record: each request still gives one record with the fields of any other.
TEST_F(ProxyTest, RequestAndResponseTextCannotAddFieldsToARecord) {
  start();
  origin_.on("/clean", OriginResponse::text(200, "ok"));
  origin_.on("/forged", OriginResponse::text(200, "ok", "text/html \"x y"));
  Browser browser(daemon_->port());
  ASSERT_EQ(browser.fetch(origin_url("/clean")).status, 200);
  RawClient client(daemon_->port());
  ASSERT_TRUE(client.send("GET " + origin_url("/forged") +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "User-Agent: ua\" 200 1 \"forged\" \"\\\tend\\\r\n"
                          "Referer: http://r/\\\" \"x\r\n\r\n"));
  EXPECT_EQ(status_line(client.response()), "HTTP/1.1 200 OK");

  std::vector<std::string> ext;
  ASSERT_TRUE(
      qvtest::eventually([&] { return (ext = records(daemon_->extended_log())).size() >= 2; }));
  ASSERT_EQ(ext.size(), 2u) << daemon_->extended_log();
  std::vector<std::string> access = access_records(2);
  ASSERT_EQ(access.size(), 2u) << daemon_->access_log();
  for (bool backslash_escapes : {false, true}) {
    const auto clean = qvtest::record_fields(ext[0], backslash_escapes);
    const auto forged = qvtest::record_fields(ext[1], backslash_escapes);
    ASSERT_EQ(clean.size(), 15u) << ext[0];
    EXPECT_EQ(forged.size(), clean.size()) << ext[1];
    EXPECT_EQ(qvtest::record_fields(access[1], backslash_escapes).size(),
              qvtest::record_fields(access[0], backslash_escapes).size())
        << access[1];
  }
  // The fields read as sent, each character that could end or open a field escaped.
  EXPECT_TRUE(contains(ext[1],
                       " \"http://r/%5C%22 %22x\" \"ua%22 200 1 %22forged%22 %22%5C%09end%5C\" "
                       "text/html%20%22x%20y "))
      << ext[1];
}

// Whatever a client or a server sends, each line of the native log is one message of the
// proxy's, starting with its time stamp and client id.
TEST_F(ProxyTest, NetworkTextCannotStartANativeLogLineOfItsOwn) {
  Settings s;
  s.loglevel = std::to_string(0xFFFFFFF);  // every category, debug included: heads are dumped
  start(s);
  OriginResponse old_server;
  old_server.raw =
      "no status line here\r\n2099 01 01 00:00:00 [7] advice: forged by the origin\r\n"
      "\x1b[2Jcleared\r\n";
  origin_.on("/zero-nine", old_server);
  origin_.on("/page", OriginResponse::text(200, "page"));

  {
    RawClient client(daemon_->port());
    ASSERT_TRUE(client.send("GET " + origin_url("/zero-nine") +
                            " HTTP/1.0\r\nX-Note: 2099 01 01 00:00:00 [9] advice: forged by the "
                            "client\r\n\r\n"));
    EXPECT_TRUE(client.closed_within(10));
    EXPECT_TRUE(contains(client.received(), "advice: forged by the origin"))
        << "the body reached the client: " << client.received();
  }
  {
    // Control characters in a request field: answered or refused, never logged raw.
    RawClient client(daemon_->port());
    ASSERT_TRUE(client.send("GET " + origin_url("/page") +
                            " HTTP/1.0\r\nUser-Agent: agent\x1b]0;title\x07\r\n\r\n"));
    EXPECT_TRUE(client.closed_within(10));
  }
  std::string log;
  ASSERT_TRUE(qvtest::eventually([&] {
    log = daemon_->native_log();
    return contains(log, "non standard possibly HTTP/0.9 response from 127.0.0.1") &&
           records(daemon_->access_log()).size() == 2;
  }));

  static const std::regex head(R"(^\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[\d+\] )");
  std::istringstream in(log);
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, head)) << "a line of its own: " << line;
    EXPECT_FALSE(m.suffix().str().starts_with("advice: forged")) << line;
    EXPECT_EQ(line.find_first_of("\x1b\x07\r"), std::string::npos) << line;
  }
  EXPECT_GT(lines, 5u);
  EXPECT_TRUE(
      contains(log, "%0D%0A2099 01 01 00:00:00 [7] advice: forged by the origin%0D%0A%1B[2J"))
      << log;
}

// ---------------------------------------------------------------- loop-back test

// The loop-back test of the proxy test page, with this proxy as the parent.
TEST_F(ProxyTest, LoopbackTestSeesTheRequestAsTheParentForwardsIt) {
  start();
  CONNECTION_T* c = connection_new();
  c->ip = "127.0.0.1";
  c->ctimeout = 5;
  c->timeout = 5;
  c->forward_type = FORWARD_HTTP_PROXY;
  c->forward_host = "127.0.0.1";
  c->forward_port = daemon_->port();
  c->header.reset(http_header_parse_request(
      "GET http://site.example/page HTTP/1.1\r\nUser-Agent: loop/1\r\n\r\n"));
  ASSERT_NE(c->header, nullptr);
  int fd = net_connect("127.0.0.1", daemon_->port(), 5);
  ASSERT_GE(fd, 0);
  c->server = std::make_unique<Socket>(fd);

  ASSERT_TRUE(proxy_test(c));
  ASSERT_NE(c->rheader, nullptr);
  std::string forwarded = c->rheader->raw;
  EXPECT_EQ(forwarded.substr(0, forwarded.find("\r\n")), "GET / HTTP/1.1") << forwarded;
  EXPECT_TRUE(std::regex_search(forwarded, std::regex("\r\nHost: 127\\.0\\.0\\.1:\\d+\r\n")))
      << forwarded;
  EXPECT_TRUE(contains(forwarded, "\r\nUser-Agent: loop/1\r\n")) << forwarded;
  EXPECT_TRUE(contains(forwarded, "\r\nVia: ")) << "the parent added itself: " << forwarded;
  EXPECT_EQ(c->header->url, "http://site.example:80/page");
  EXPECT_EQ(c->server_keepalive, 0);
  connection_free(c);
}

// ---------------------------------------------------------------- descriptors

TEST_F(ProxyTest, DescriptorsReturnToTheirIdleCountAfterManyRequestsWithErrors) {
  Settings s;
  s.pooltimeout = 1;
  start(s);
  origin_.on("/ok", OriginResponse::text(200, pattern(20000)));
  origin_.on("/missing", OriginResponse::text(404, "no"));
  OriginResponse cut;
  cut.body = pattern(50000);
  cut.action = OriginResponse::Action::close_after_head;
  origin_.on("/cut", cut);
  const int closed_port = qvtest::free_port();

  // Warm up: the log files are opened on their first records and stay open. The server
  // closes this connection, so no pooled upstream socket is part of the idle count; and the
  // worker that served it has ended, so neither is its pipe for bodies.
  OriginResponse once = OriginResponse::text(200, "warm");
  once.keep_alive = false;
  origin_.on("/warm", once);
  {
    Browser warm(daemon_->port());
    ASSERT_EQ(warm.fetch(origin_url("/warm")).status, 200);
  }
  ASSERT_TRUE(qvtest::eventually(
      [&] {
        return records(daemon_->extended_log()).size() == 1 && daemon_->connections() == 0 &&
               daemon_->workers() == 0;
      },
      30));
  const int idle = daemon_->descriptors();

  std::atomic<int> failures{0};
  auto worker = [&](int id) {
    Browser browser(daemon_->port());
    for (int i = 0; i < 500; ++i) {
      int kind = (i + id) % 10;
      if (kind == 0) {
        RawClient raw(daemon_->port());
        raw.send("NONSENSE\r\n\r\n");
        raw.closed_within(5);
      } else if (kind == 1) {
        RawClient raw(daemon_->port());
        raw.send("GET " + origin_url("/ok") + " HTTP/1.1\r\nHost: x\r\n\r\n");
        raw.close_now();  // gone before the answer
      } else if (kind == 2) {
        if (browser.fetch("http://127.0.0.1:" + std::to_string(closed_port) + "/").status != 502)
          ++failures;
      } else if (kind == 3) {
        browser.fetch(origin_url("/cut"));
      } else if (kind == 4) {
        if (browser.fetch(origin_url("/missing")).status != 404) ++failures;
      } else if (kind == 5) {
        RawClient raw(daemon_->port());
        raw.send("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n");
        raw.closed_within(5);
      } else {
        if (browser.fetch(origin_url("/ok")).status != 200) ++failures;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int id = 0; id < 4; ++id) workers.emplace_back(worker, id);
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  origin_.close_idle_connections();

  EXPECT_TRUE(qvtest::eventually([&] { return daemon_->descriptors() == idle; }, 40))
      << daemon_->descriptors() << " open, " << idle << " when idle";
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
