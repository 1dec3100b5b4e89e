/*
 * Asks an origin in the background whether a stored copy is still current. A detached thread owns
 * copies of the request and the stored head, builds a conditional GET, connects and sends it on a
 * nonblocking socket, reads only the answer's head, parses it and hands it to the callback. One
 * steady-clock deadline bounds connecting, sending and reading, and each step gives up when poll
 * reports nothing before it.
 */
#include "cache/background.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "cache/freshness.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

// The conditional request: the validators of the stored copy and the lines the stored response
// varies on, so the answer is about the same variant.
std::string conditional_request(const HEADER& request, const HEADER& stored) {
  // Host is the client's own Host line when it had one, else host and port, as "example.org:8080".
  std::string text = "GET " + request.file + " HTTP/1.1\r\nHost: ";
  text += request.host_header.empty() ? request.host + ":" + std::to_string(request.port)
                                      : request.host_header;
  text += "\r\n";
  if (const std::string* etag = head_line(&stored, "ETag"))
    text += "If-None-Match: " + *etag + "\r\n";
  if (!stored.last_modified.empty()) text += "If-Modified-Since: " + stored.last_modified + "\r\n";
  for (const std::string& name : vary_names(&stored))
    for (const HTTP_HEADER& line : request.headers)
      if (strcasecmp(line.name.c_str(), name.c_str()) == 0)
        text += line.name + ": " + line.value + "\r\n";
  // Connection: close lets the origin end the exchange after one answer; the socket is closed here
  // once the head is read anyway.
  text += "Connection: close\r\n\r\n";
  return text;
}

// Milliseconds left until `deadline`, at least 0.
int left_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already past gives 0, so poll only checks readiness and returns at once.
  return static_cast<int>(std::max<long long>(0, left.count()));
}

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, left_ms(deadline));
    if (n > 0) return true;
    // EINTR restarts the poll with the time still left; a timeout or any other error is a failure.
    if (n == 0 || errno != EINTR) return false;
  }
}

// A socket connected to the origin within the deadline; -1 when none could be.
int origin_connect(const HEADER& request, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(request.port);
  if (getaddrinfo(request.host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // A nonblocking socket makes connect return EINPROGRESS instead of waiting, so the wait below
    // keeps to the deadline; a failed address closes its socket and the next one is tried.
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    int err = 0;
    socklen_t len = sizeof err;
    // A pending connect has finished once the socket is writable, and SO_ERROR then tells whether
    // it succeeded.
    if (errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      return fd;
    close(fd);
  }
  return -1;
}

// The head of the origin's answer, or nothing when it gave none before the deadline.
std::optional<std::string> exchange(const HEADER& request, const std::string& text,
                                    std::chrono::steady_clock::time_point deadline) {
  const int fd = origin_connect(request, deadline);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> head;
  size_t sent = 0;
  while (sent < text.size() && wait_for(fd, POLLOUT, deadline)) {
    const ssize_t k = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (k < 0 && errno != EAGAIN && errno != EINTR) break;
    if (k > 0) sent += static_cast<size_t>(k);
  }
  std::string answer;
  char buffer[4096];
  // Reading starts only when the whole request went out, and stops at the head's blank line, the
  // origin closing, an error, the deadline or header_get_max_size bytes; without a complete head
  // the result stays empty.
  while (sent == text.size() && answer.size() < header_get_max_size() &&
         wait_for(fd, POLLIN, deadline)) {
    const ssize_t k = recv(fd, buffer, sizeof buffer, 0);
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (k <= 0) break;
    answer.append(buffer, static_cast<size_t>(k));
    const size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = answer.substr(0, end + 4);
      break;
    }
  }
  close(fd);
  return head;
}

void revalidate(std::unique_ptr<HEADER> request, std::unique_ptr<HEADER> stored, std::string key,
                BackgroundAnswer done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(BACKGROUND_REVALIDATION_DEADLINE);
  std::optional<std::string> head =
      exchange(*request, conditional_request(*request, *stored), deadline);
  std::unique_ptr<HEADER> answer;
  if (head) answer.reset(http_header_parse_response(*head));
  putlog(LOG_CACHE, "background revalidation of %s: %d", key.c_str(),
         answer != nullptr ? answer->code : 0);
  // done runs on this thread; the copies of request and stored are freed when it returns.
  done(*request, answer.get());
}

}  // namespace

bool background_revalidation_possible(const HEADER* request) {
  return request != nullptr && request->protocol == "http" && !request->host.empty();
}

void background_revalidation_start(const HEADER& request, const HEADER& stored,
                                   const std::string& key, BackgroundAnswer done) {
  try {
    // The thread gets its own copies of both heads and the key, so the caller's may go away as
    // soon as this returns; detached, it is never joined.
    std::thread(revalidate, std::make_unique<HEADER>(request), std::make_unique<HEADER>(stored),
                key, std::move(done))
        .detach();
  } catch (const std::system_error&) {
    // No thread: the object stays stale and its next use after the deadline revalidates it.
    putlog(LOG_WARNING | LOG_CACHE, "no thread for the background revalidation of %s", key.c_str());
  }
}
