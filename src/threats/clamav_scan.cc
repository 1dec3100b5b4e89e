#include "threats/clamav_scan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "core/log.h"
#include "net/network.h"

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  return text;
}

bool ends_with_word(std::string_view text, std::string_view word) {
  return text.size() > word.size() + 1 && text.ends_with(word) &&
         text[text.size() - word.size() - 1] == ' ';
}

int remaining_ms(long long deadline_ms) {
  return static_cast<int>(std::clamp(deadline_ms - monotonic_ms(), 0LL, 1LL << 30));
}

// Waits for `events` on the descriptor until the deadline: false when time ran out first.
bool wait_for(int fd, short events, long long deadline_ms) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int ready = poll(&pfd, 1, remaining_ms(deadline_ms));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

enum class Io { done, timeout, failed };

// Every byte, or what stopped it. MSG_NOSIGNAL: a clamd that closed must not end the proxy.
Io send_all(int fd, const char* data, size_t size, long long deadline_ms) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline_ms)) return Io::timeout;
      continue;
    }
    return Io::failed;
  }
  return Io::done;
}

enum class LineRead { line, timeout, closed, too_long };

// One reply line into `line`, bounded by CLAMD_REPLY_MAX. `extra`: bytes came after it, which
// no reply of a single command carries.
LineRead read_line(int fd, long long deadline_ms, std::string& line, bool* extra) {
  char buffer[CLAMD_REPLY_MAX];
  size_t used = 0;
  for (;;) {
    if (used == sizeof buffer) return LineRead::too_long;
    const ssize_t got = recv(fd, buffer + used, sizeof buffer - used, MSG_DONTWAIT);
    if (got > 0) {
      const char* end = static_cast<const char*>(std::memchr(buffer + used, '\n', got));
      used += static_cast<size_t>(got);
      if (end != nullptr) {
        const size_t length = static_cast<size_t>(end - buffer) + 1;
        *extra = length < used;
        line.assign(buffer, length);
        return LineRead::line;
      }
      continue;
    }
    if (got == 0) return LineRead::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return LineRead::closed;
    if (!wait_for(fd, POLLIN, deadline_ms)) return LineRead::timeout;
  }
}

int unix_connect(const std::string& path, long long deadline_ms, std::string* why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *why = "socket path too long";
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  // A listener with a full backlog answers EAGAIN: it may take us once it catches up.
  if (errno == EAGAIN || errno == EINPROGRESS) {
    int error = 0;
    socklen_t length = sizeof error;
    if (wait_for(fd, POLLOUT, deadline_ms) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
      return fd;
    errno = error != 0 ? error : ETIMEDOUT;
  }
  *why = std::strerror(errno);
  close(fd);
  return -1;
}

int tcp_connect(const ClamdEndpoint& endpoint, long long deadline_ms, std::string* why) {
  const int seconds = std::max(1, (remaining_ms(deadline_ms) + 999) / 1000);
  const int fd = net_connect(endpoint.host.c_str(), endpoint.port, seconds);
  if (fd < 0) {
    *why = fd == NET_CONNECT_TIMEOUT ? "connect timed out" : "connect failed";
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// A pooled connection clamd has closed (or said something unasked on) reads as ready.
bool still_idle(const ClamdConnection& connection) {
  pollfd pfd{connection.fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 0;
}

std::string endpoint_text(const ClamdEndpoint& endpoint) {
  return endpoint.host.starts_with('/') ? endpoint.host
                                        : endpoint.host + ":" + std::to_string(endpoint.port);
}

ScanOutcome failure(std::string why, bool timed_out = false) {
  return {ScanResult::failed, std::move(why), timed_out};
}

}  // namespace

ClamdReply clamd_reply_parse(std::string_view text) {
  ClamdReply reply;
  const std::string_view line = trimmed(text);
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 9) return reply;
  const std::string_view number = line.substr(0, colon);
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return reply;
  unsigned sequence = 0;
  for (char c : number) sequence = sequence * 10 + static_cast<unsigned>(c - '0');
  const std::string_view rest = trimmed(line.substr(colon + 1));
  std::string_view verdict;
  if (rest.starts_with("stream:")) {
    verdict = trimmed(rest.substr(7));
  } else if (ends_with_word(rest, "ERROR")) {
    // Errors about the command itself (the size limit) are not about the stream.
    verdict = rest;
  } else {
    return reply;
  }
  if (verdict.empty()) return reply;
  reply.sequence = sequence;
  reply.verdict = std::string(verdict);
  if (verdict.size() == 2 && strncasecmp(verdict.data(), "OK", 2) == 0) {
    reply.kind = ClamdReplyKind::clean;
  } else if (ends_with_word(verdict, "FOUND")) {
    reply.kind = ClamdReplyKind::found;
  } else if (ends_with_word(verdict, "ERROR")) {
    reply.kind = ClamdReplyKind::error;
  }
  return reply;
}

std::unique_ptr<ClamdConnection> clamd_connect(const ClamdEndpoint& endpoint, long long deadline_ms,
                                               std::string* why) {
  const int fd = endpoint.host.starts_with('/') ? unix_connect(endpoint.host, deadline_ms, why)
                                                : tcp_connect(endpoint, deadline_ms, why);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify that ClamAV is listening on %s (%s)",
           endpoint_text(endpoint).c_str(), why->c_str());
    return nullptr;
  }
  auto connection = std::make_unique<ClamdConnection>(fd);
  static constexpr char kSession[] = "nIDSESSION\n";
  if (send_all(fd, kSession, sizeof kSession - 1, deadline_ms) != Io::done) {
    *why = "session start failed";
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Write Permissions");
    return nullptr;
  }
  return connection;
}

ScanOutcome clamd_scan(ClamdConnection& connection, std::string_view body, long long deadline_ms,
                       bool* reusable) {
  *reusable = false;
  const int fd = connection.fd;
  const unsigned sequence = ++connection.sequence;
  static constexpr char kInstream[] = "nINSTREAM\n";
  Io sent = send_all(fd, kInstream, sizeof kInstream - 1, deadline_ms);
  for (size_t at = 0; sent == Io::done && at < body.size(); at += CLAMD_CHUNK) {
    const size_t length = std::min(CLAMD_CHUNK, body.size() - at);
    const uint32_t prefix = htonl(static_cast<uint32_t>(length));
    sent = send_all(fd, reinterpret_cast<const char*>(&prefix), sizeof prefix, deadline_ms);
    if (sent == Io::done) sent = send_all(fd, body.data() + at, length, deadline_ms);
  }
  // The zero length ends the stream.
  static constexpr char kEnd[4] = {0, 0, 0, 0};
  if (sent == Io::done) sent = send_all(fd, kEnd, sizeof kEnd, deadline_ms);
  if (sent == Io::timeout) return failure("the virus scanner did not take the body in time", true);
  // clamd that refuses the stream (its size limit) says why and closes before reading the rest:
  // its reply, when it came, is the better reason.
  std::string line;
  bool extra = false;
  const LineRead read = read_line(fd, deadline_ms, line, &extra);
  if (read == LineRead::timeout) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV: Please Verify the Socket Read Permissions");
    return failure("the virus scanner did not answer in time", true);
  }
  if (read == LineRead::too_long) return failure("the virus scanner's answer is not one it gives");
  if (read == LineRead::closed) {
    putlog(LOG_ERROR | LOG_ANTIVIRUS, sent == Io::done
                                          ? "ClamAV: Please Verify the Socket Read Permissions"
                                          : "ClamAV: Please Verify the Socket Write Permissions");
    return failure(sent == Io::done ? "the virus scanner closed the connection without a verdict"
                                    : "the body could not be given to the virus scanner");
  }
  const ClamdReply reply = clamd_reply_parse(line);
  const std::string shown = std::string(trimmed(line));
  const bool ours = reply.sequence == sequence;
  switch (ours ? reply.kind : ClamdReplyKind::garbled) {
    case ClamdReplyKind::clean:
    case ClamdReplyKind::found:
      putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV response: %s", shown.c_str());
      *reusable = !extra && sent == Io::done;
      if (reply.kind == ClamdReplyKind::clean) return {ScanResult::clean, reply.verdict, false};
      return {ScanResult::infected, reply.verdict, false};
    case ClamdReplyKind::error:
      putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV response: %s", shown.c_str());
      return failure("the virus scanner refused the body: " + reply.verdict);
    case ClamdReplyKind::garbled:
      break;
  }
  putlog(LOG_ERROR | LOG_ANTIVIRUS, "ClamAV response: %s", shown.c_str());
  return failure("the virus scanner's answer could not be read");
}

ScanOutcome clamav_scan(const ClamdEndpoint& endpoint, std::string_view body, int timeout_s) {
  const long long deadline = monotonic_ms() + 1000LL * std::max(1, timeout_s);
  std::unique_ptr<ClamdConnection> connection = clamav_pool().take();
  if (connection != nullptr && !still_idle(*connection)) connection.reset();
  putlog(LOG_DEBUG | LOG_ANTIVIRUS, "%s clam connection found in pool",
         connection != nullptr ? "Idle" : "No");
  ScanOutcome outcome;
  if (connection != nullptr) {
    bool reusable = false;
    outcome = clamd_scan(*connection, body, deadline, &reusable);
    if (reusable) clamav_pool().give(std::move(connection));
    // A pooled connection may have been closed by clamd between the check and the scan; one
    // that ran out of time is not tried again, so the deadline holds.
    if (outcome.result != ScanResult::failed || outcome.timed_out) return outcome;
  }
  std::string why;
  connection = clamd_connect(endpoint, deadline, &why);
  putlog(connection != nullptr ? LOG_DEBUG | LOG_ANTIVIRUS : LOG_ERROR | LOG_ANTIVIRUS,
         "%s new clam connection", connection != nullptr ? "Created" : "Failed to create");
  if (connection == nullptr) return failure("the virus scanner could not be reached");
  bool reusable = false;
  outcome = clamd_scan(*connection, body, deadline, &reusable);
  if (reusable) clamav_pool().give(std::move(connection));
  return outcome;
}
