// A small threaded HTTP/1.1 origin server for integration tests: listens on
// 127.0.0.1 or another loopback address of either family (plain or TLS with a CA made at
// run time), answers each path with a
// configured response and records every request it reads. `mutex_` guards the
// routes, the captured requests, the counters and the table of live
// connections; the condition variable `changed_` wakes waiters and delays.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace qvtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct OriginRequest {
  std::string method;
  std::string target;          // as sent: origin-form, or absolute-form from a parent-style client
  std::string path;            // target without scheme and authority
  std::string version;         // "HTTP/1.1"
  HeaderList headers;          // in order, names as sent
  std::string body;            // de-chunked when the upload was chunked
  bool chunked = false;        // the upload used chunked coding
  bool sent_continue = false;  // the server answered Expect: 100-continue with a 100
  int connection = 0;          // 1-based number of the connection it arrived on

  // First value of the header `name` (any case), "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct OriginResponse {
  enum class Framing {
    length,   // Content-Length (unless the headers already carry one)
    chunked,  // Transfer-Encoding: chunked, body cut into chunk_size pieces
    close,    // no length: the body ends when the connection closes
  };
  enum class Action {
    answer,                // send the response
    never_answer,          // read the request, then stay silent until the server stops
    close_after_head,      // send the head only and close: the body is cut short
    close_without_answer,  // read the request and close at once
  };

  int status = 200;
  std::string reason;                // "" = the usual text for status
  std::string version = "HTTP/1.1";  // of the status line
  HeaderList headers;                // sent after the status line, before framing headers
  std::string body;
  Framing framing = Framing::length;
  size_t chunk_size = 4096;
  Action action = Action::answer;
  std::chrono::milliseconds head_delay{0};  // pause before the head
  std::chrono::milliseconds body_delay{0};  // pause between head and body
  bool keep_alive = true;   // false: "Connection: close" and close after the response
  bool drop_after = false;  // close after the response without saying so
  // Sent verbatim as the whole response, then the connection closes; for
  // heads that no well-behaved server would send.
  std::string raw;
  // A body made while it is sent, for bodies too large to keep: when set it
  // replaces `body`, `generated_size` bytes long, and fill(offset, out, n)
  // writes the n bytes that start at offset. Called on the connection thread.
  std::function<void(uint64_t offset, char* out, size_t n)> fill;
  uint64_t generated_size = 0;

  uint64_t body_size() const { return fill ? generated_size : body.size(); }

  // A response with that status, body and Content-Type.
  static OriginResponse text(int status, std::string body, std::string type = "text/plain");
};

class OriginServer {
 public:
  enum class Mode { plain, tls };
  // What a request with "Expect: 100-continue" and a body gets.
  enum class Expectation {
    send_continue,  // an interim 100, then the body is read and answered as usual
    ignore,         // no interim answer: the body is awaited as if nothing was asked
    refuse,         // the response at once, without reading the body (the handler sees the head
                    // only); the connection closes afterwards
  };
  using Handler = std::function<OriginResponse(const OriginRequest&)>;

  // Starts listening at once; unknown paths get 404 "not found\n". Ignores
  // SIGPIPE in the calling process, so writes to vanished peers fail
  // instead of killing the test. Handlers run on the connection threads,
  // several at once: state they share needs its own lock.
  // `address`: the IPv4 or IPv6 address to listen on.
  explicit OriginServer(Mode mode = Mode::plain, std::string address = "127.0.0.1");
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  int port() const { return port_; }
  bool tls() const { return mode_ == Mode::tls; }
  // PEM file of the CA that signed the server certificate (TLS only): a
  // client trusts the server through it. The certificate names 127.0.0.1 and
  // localhost.
  const std::string& ca_file() const { return ca_file_; }
  // "http://127.0.0.1:<port><path>" ("https" for TLS; an IPv6 address in brackets).
  std::string url(const std::string& path = "/") const;

  // Routes match the request path exactly (query included), then the path
  // without its query; the last setting for a path wins.
  void on(const std::string& path, OriginResponse response);
  void on(const std::string& path, Handler handler);
  void on_default(Handler handler);
  // How requests for `path` (matched like routes) treat Expect: 100-continue;
  // send_continue unless set.
  void expectation(const std::string& path, Expectation e);

  // Every request read so far, oldest first.
  std::vector<OriginRequest> requests() const;
  // The last request read; an empty record when there is none.
  OriginRequest last_request() const;
  size_t connections_accepted() const;
  // Responses written completely. Counted after the last byte went out, so a
  // client may hold the response a moment before the count shows it.
  size_t requests_served() const;
  // Waits until at least n requests have been read (not necessarily answered).
  bool wait_requests(size_t n, double timeout_s = 10.0) const;
  // Closes every connection that is waiting for its next request, as a server
  // does when its idle time-out runs out; a connection busy with a request
  // closes, unannounced, as soon as its response is written (a client may
  // already hold that response while the server has not noticed).
  void close_idle_connections();

 private:
  struct Conn;
  struct Tls;

  void accept_loop();
  void reap_finished();
  void serve(Conn& conn);
  bool serve_one(Conn& conn);
  bool read_head(Conn& conn, OriginRequest& req);
  static bool read_chunked(Conn& conn, std::string& body);
  bool respond(Conn& conn, const OriginRequest& req, const OriginResponse& resp);
  static bool write_body(Conn& conn, const OriginResponse& resp);
  void finish(Conn& conn, bool keep);
  static void linger(Conn& conn);
  static void close_idle(Conn& conn);
  Handler route(const std::string& path) const;
  Expectation expectation_for(const std::string& path) const;
  bool pause(std::chrono::milliseconds d);  // false when the server stops meanwhile

  Mode mode_;
  std::string address_;
  TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Handler> routes_;
  Handler default_;
  std::map<std::string, Expectation> expectations_;
  std::vector<OriginRequest> requests_;
  size_t accepted_ = 0;
  size_t served_ = 0;
  std::list<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace qvtest
