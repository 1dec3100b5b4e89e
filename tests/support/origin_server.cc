#include "origin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "test_pki.h"

namespace qvtest {

namespace {

// Heads and uploads beyond these are treated as a broken client rather than
// buffered without end.
constexpr size_t HEAD_LIMIT = 64 * 1024;
constexpr size_t BODY_LIMIT = 64 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool icontains(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char x, char y) { return std::tolower(x) == std::tolower(y); });
  return it != hay.end();
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

const char* reason_for(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 411:
      return "Length Required";
    case 417:
      return "Expectation Failed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

bool carries_no_body(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// "http://host:port/x?y" -> "/x?y"; other targets stay as they are.
std::string path_of(const std::string& target) {
  size_t scheme = target.find("://");
  if (target.empty() || target[0] == '/' || scheme == std::string::npos) return target;
  size_t slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

// Tests write to connections the peer may already have closed; that must
// come back as an error, not end the test process (TLS writes go through
// write(), which has no MSG_NOSIGNAL).
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

void check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(std::string("origin server TLS setup: ") + what);
  }
}

}  // namespace

// ---------------------------------------------------------------- requests

std::string OriginRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return "";
}

bool OriginRequest::has_header(const std::string& name) const {
  return qvtest::has_header(headers, name);
}

OriginResponse OriginResponse::text(int status, std::string body, std::string type) {
  OriginResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

// ---------------------------------------------------------------- connections

struct OriginServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// One accepted connection. `fd`, `idle`, `close_when_idle`, `closed` and
// `done` are shared with the destructor and close_idle_connections() under
// the server's mutex; the rest belongs to the connection's thread.
struct OriginServer::Conn {
  int fd = -1;
  int number = 0;
  bool idle = true;  // waiting for a request: before the first and after each response
  bool close_when_idle = false;
  bool closed = false;  // closed as idle: nothing more is served
  bool done = false;
  SSL* ssl = nullptr;
  std::string in;  // bytes read but not consumed yet
  std::thread thread;

  ~Conn() { SSL_free(ssl); }

  // Reads more bytes into `in`; false at the end of the stream or on error.
  bool fill() {
    char buf[16384];
    ssize_t n;
    if (ssl) {
      n = SSL_read(ssl, buf, sizeof buf);
    } else {
      do n = ::recv(fd, buf, sizeof buf, 0);
      while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl) {
        n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      } else {
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One line without its line end; nullopt when the stream ends first.
  std::optional<std::string> line() {
    size_t eol;
    while ((eol = in.find('\n')) == std::string::npos) {
      if (in.size() > HEAD_LIMIT || !fill()) return std::nullopt;
    }
    std::string l = in.substr(0, eol);
    in.erase(0, eol + 1);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l;
  }

  bool take(size_t n, std::string& out) {
    while (in.size() < n)
      if (!fill()) return false;
    out.append(in, 0, n);
    in.erase(0, n);
    return true;
  }
};

// ---------------------------------------------------------------- server

OriginServer::OriginServer(Mode mode, std::string address)
    : mode_(mode), address_(std::move(address)) {
  ignore_sigpipe();
  default_ = [](const OriginRequest&) { return OriginResponse::text(404, "not found\n"); };
  if (mode_ == Mode::tls) {
    TestPki pki(dir_.path());
    ca_file_ = pki.ca_file;
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    check(tls_->ctx != nullptr, "SSL_CTX_new");
    check(SSL_CTX_use_certificate_file(tls_->ctx, pki.cert_file.c_str(), SSL_FILETYPE_PEM) == 1,
          "certificate");
    check(SSL_CTX_use_PrivateKey_file(tls_->ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) == 1,
          "private key");
  }

  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, address_.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address_.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    throw std::runtime_error("origin server: not an address: " + address_);
  }
  listen_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("origin server: socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6)
    setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("origin server: cannot listen on " + address_);
  }
  port_ = ntohs(addr.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

OriginServer::~OriginServer() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
    for (auto& c : conns_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // Wakes the blocked accept() on Linux.
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& c : conns_) c->thread.join();
}

std::string OriginServer::url(const std::string& path) const {
  const std::string host =
      address_.find(':') == std::string::npos ? address_ : "[" + address_ + "]";
  return std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

void OriginServer::on(const std::string& path, OriginResponse response) {
  on(path, [response = std::move(response)](const OriginRequest&) { return response; });
}

void OriginServer::on(const std::string& path, Handler handler) {
  std::lock_guard lk(mutex_);
  routes_[path] = std::move(handler);
}

void OriginServer::on_default(Handler handler) {
  std::lock_guard lk(mutex_);
  default_ = std::move(handler);
}

void OriginServer::expectation(const std::string& path, Expectation e) {
  std::lock_guard lk(mutex_);
  expectations_[path] = e;
}

std::vector<OriginRequest> OriginServer::requests() const {
  std::lock_guard lk(mutex_);
  return requests_;
}

OriginRequest OriginServer::last_request() const {
  std::lock_guard lk(mutex_);
  return requests_.empty() ? OriginRequest{} : requests_.back();
}

size_t OriginServer::connections_accepted() const {
  std::lock_guard lk(mutex_);
  return accepted_;
}

size_t OriginServer::requests_served() const {
  std::lock_guard lk(mutex_);
  return served_;
}

bool OriginServer::wait_requests(size_t n, double timeout_s) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, std::chrono::duration<double>(timeout_s),
                           [&] { return requests_.size() >= n; });
}

void OriginServer::close_idle_connections() {
  std::lock_guard lk(mutex_);
  for (auto& c : conns_) {
    if (c->fd < 0) continue;
    if (c->idle)
      close_idle(*c);
    else
      c->close_when_idle = true;
  }
}

// Exact path first, then the path without its query, then the default.
OriginServer::Handler OriginServer::route(const std::string& path) const {
  std::lock_guard lk(mutex_);
  auto it = routes_.find(path);
  if (it == routes_.end()) it = routes_.find(path.substr(0, path.find('?')));
  return it != routes_.end() ? it->second : default_;
}

OriginServer::Expectation OriginServer::expectation_for(const std::string& path) const {
  std::lock_guard lk(mutex_);
  auto it = expectations_.find(path);
  if (it == expectations_.end()) it = expectations_.find(path.substr(0, path.find('?')));
  return it != expectations_.end() ? it->second : Expectation::send_continue;
}

bool OriginServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mutex_);
  return !changed_.wait_for(lk, d, [&] { return stopping_; });
}

void OriginServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      {
        std::lock_guard lk(mutex_);
        if (stopping_) return;
      }
      // EMFILE and the like: keep serving the connections we have.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reap_finished();
    std::lock_guard lk(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->number = static_cast<int>(++accepted_);
    Conn& c = *conn;
    conns_.push_back(std::move(conn));
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

// Joins the threads of connections that have ended, so a long test does not
// collect one finished thread per connection.
void OriginServer::reap_finished() {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lk(mutex_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (auto& c : finished) c->thread.join();
}

void OriginServer::serve(Conn& conn) {
  bool up = true;
  if (tls_) {
    conn.ssl = SSL_new(tls_->ctx);
    up = conn.ssl && SSL_set_fd(conn.ssl, conn.fd) == 1 && SSL_accept(conn.ssl) == 1;
    ERR_clear_error();
  }
  while (up && serve_one(conn)) {
  }
  // A TLS client needs close_notify to tell a body that ends with the
  // connection from a cut one.
  if (up && conn.ssl) SSL_shutdown(conn.ssl);
  ERR_clear_error();
  std::lock_guard lk(mutex_);
  ::close(conn.fd);
  conn.fd = -1;
  conn.done = true;
}

// Reads the head of the next request into `req`; false when the connection
// ends first or the head is not HTTP.
bool OriginServer::read_head(Conn& conn, OriginRequest& req) {
  std::optional<std::string> first;
  // Blank lines before a request are tolerated, as between pipelined requests.
  while ((first = conn.line()) && first->empty()) {
  }
  {
    std::lock_guard lk(mutex_);
    conn.idle = false;
    if (conn.closed) return false;
  }
  if (!first) return false;
  size_t sp1 = first->find(' '), sp2 = first->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = first->substr(0, sp1);
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = first->substr(sp2 + 1);
  req.path = path_of(req.target);
  req.connection = conn.number;
  size_t head_size = first->size();
  for (;;) {
    auto l = conn.line();
    if (!l) return false;
    if (l->empty()) return true;
    head_size += l->size();
    if (head_size > HEAD_LIMIT) return false;
    size_t colon = l->find(':');
    if (colon == std::string::npos) return false;
    req.headers.emplace_back(l->substr(0, colon), trim(std::string_view(*l).substr(colon + 1)));
  }
}

// Reads a chunked body (trailer lines are read and dropped).
bool OriginServer::read_chunked(Conn& conn, std::string& body) {
  for (;;) {
    auto l = conn.line();
    if (!l) return false;
    std::string size_text = trim(l->substr(0, l->find(';')));
    char* end = nullptr;
    errno = 0;
    unsigned long long size = std::strtoull(size_text.c_str(), &end, 16);
    if (size_text.empty() || *end != '\0' || errno != 0 || size > BODY_LIMIT - body.size())
      return false;
    if (size == 0) break;
    if (!conn.take(size, body) || !conn.line()) return false;
  }
  for (;;) {
    auto l = conn.line();
    if (!l) return false;
    if (l->empty()) return true;
  }
}

bool OriginServer::serve_one(Conn& conn) {
  OriginRequest req;
  if (!read_head(conn, req)) return false;

  std::optional<unsigned long long> length;
  req.chunked = icontains(req.header("Transfer-Encoding"), "chunked");
  if (!req.chunked && req.has_header("Content-Length")) {
    std::string text = req.header("Content-Length");
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || n > BODY_LIMIT) {
      conn.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    length = n;
  }
  bool has_body = req.chunked || (length && *length > 0);
  bool expects = has_body && iequals(req.header("Expect"), "100-continue");

  if (expects) {
    switch (expectation_for(req.path)) {
      case Expectation::refuse:
        respond(conn, req, route(req.path)(req));
        linger(conn);
        return false;
      case Expectation::send_continue:
        if (!conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return false;
        req.sent_continue = true;
        break;
      case Expectation::ignore:
        break;
    }
  }
  if (req.chunked ? !read_chunked(conn, req.body) : (length && !conn.take(*length, req.body)))
    return false;
  return respond(conn, req, route(req.path)(req));
}

// Records the request and sends `resp`; true when the connection stays open
// for another request.
bool OriginServer::respond(Conn& conn, const OriginRequest& req, const OriginResponse& resp) {
  {
    std::lock_guard lk(mutex_);
    requests_.push_back(req);
  }
  changed_.notify_all();

  using Action = OriginResponse::Action;
  using Framing = OriginResponse::Framing;
  if (resp.action == Action::close_without_answer) return false;
  if (resp.action == Action::never_answer) {
    pause(std::chrono::hours(24));
    return false;
  }
  if (!pause(resp.head_delay)) return false;
  if (!resp.raw.empty()) {
    if (conn.write_all(resp.raw)) finish(conn, false);
    return false;
  }

  bool client_keeps = req.version == "HTTP/1.1" ? !iequals(req.header("Connection"), "close")
                                                : iequals(req.header("Connection"), "keep-alive");
  bool keep = client_keeps && resp.keep_alive && resp.framing != Framing::close;
  bool bodyless = carries_no_body(resp.status);
  bool send_body = !bodyless && !iequals(req.method, "HEAD");

  std::string head = resp.version + " " + std::to_string(resp.status) + " " +
                     (resp.reason.empty() ? reason_for(resp.status) : resp.reason) + "\r\n";
  for (const auto& [n, v] : resp.headers) head += n + ": " + v + "\r\n";
  if (!bodyless && resp.framing == Framing::length && !has_header(resp.headers, "Content-Length"))
    head += "Content-Length: " + std::to_string(resp.body_size()) + "\r\n";
  if (!bodyless && resp.framing == Framing::chunked &&
      !has_header(resp.headers, "Transfer-Encoding"))
    head += "Transfer-Encoding: chunked\r\n";
  if (!has_header(resp.headers, "Connection")) {
    if (!keep && !resp.drop_after)
      head += "Connection: close\r\n";
    else if (keep && req.version != "HTTP/1.1")
      head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";

  if (!conn.write_all(head)) return false;
  if (resp.action == Action::close_after_head) return false;
  if (send_body) {
    if (!pause(resp.body_delay) || !write_body(conn, resp)) return false;
  }
  finish(conn, keep && !resp.drop_after);
  return keep && !resp.drop_after;
}

bool OriginServer::write_body(Conn& conn, const OriginResponse& resp) {
  const bool chunked = resp.framing == OriginResponse::Framing::chunked;
  // A generated body goes out in pieces of this size (or of the chunk size).
  constexpr size_t kGeneratedPiece = 256 * 1024;
  size_t piece = chunked ? std::max<size_t>(resp.chunk_size, 1) : kGeneratedPiece;
  std::string scratch;
  char size_line[32];
  for (uint64_t at = 0; at < resp.body_size();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece, resp.body_size() - at));
    std::string_view part;
    if (resp.fill) {
      scratch.resize(n);
      resp.fill(at, scratch.data(), n);
      part = scratch;
    } else {
      part = std::string_view(resp.body).substr(static_cast<size_t>(at), n);
    }
    if (chunked) {
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      if (!conn.write_all(size_line)) return false;
    }
    if (!conn.write_all(part) || (chunked && !conn.write_all("\r\n"))) return false;
    at += n;
  }
  return !chunked || conn.write_all("0\r\n\r\n");
}

// Counts the response; a connection kept open is idle from here until the
// next request arrives (unless one is already buffered).
void OriginServer::finish(Conn& conn, bool keep) {
  std::lock_guard lk(mutex_);
  ++served_;
  conn.idle = keep && conn.in.empty();
  if (conn.idle && conn.close_when_idle) close_idle(conn);
}

// Whatever the client sent meanwhile stays unanswered: shutdown() leaves
// bytes already received readable, so the flag stops the connection's loop.
void OriginServer::close_idle(Conn& conn) {
  ::shutdown(conn.fd, SHUT_RDWR);
  conn.closed = true;
}

// Closing with an unread upload in the receive buffer would reset the
// connection and could destroy the response before the client reads it, so
// the write side is closed first and the rest of the upload drained until the
// client hangs up.
void OriginServer::linger(Conn& conn) {
  ::shutdown(conn.fd, SHUT_WR);
  char buf[16384];
  while (::recv(conn.fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace qvtest
