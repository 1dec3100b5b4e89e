// Reading one head from a socket of the connection: waiting for its lines within the head bound
// and the time limit, and the spare text block a thread reads its next head into.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/scratch_block.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"
#include "net/socket_options.h"

namespace {

// Written by a configuration load while workers read heads.
std::atomic<unsigned> max_head_size{HEADER_MAX_SIZE_DEFAULT};

}  // namespace

void header_set_max_size(unsigned bytes) {
  max_head_size = std::max(bytes, 1024u);
}

unsigned header_get_max_size() {
  return max_head_size;
}

namespace {

bool blank_line(const char* line, int len) {
  for (int i = 0; i < len; i++) {
    if (line[i] != '\r' && line[i] != '\n') return false;
  }
  return true;
}

// After a read that delivered nothing: did the peer close, or did it just go quiet?
HeaderGetStatus quiet_or_closed(const Socket* sock) {
  if (sock->failed) return HEADER_GET_CLOSED;
  char byte;
  ssize_t n = recv(sock->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? HEADER_GET_CLOSED
                                                                      : HEADER_GET_TIMEOUT;
}

// Whether a head whose latest line has just been read is whole. A request line naming no HTTP
// version ends its head at once: nothing more will come, and waiting would leave the client
// without an answer.
bool head_complete(std::string_view head, bool first_line_only, int side) {
  if (side == 0 && first_line_only && versionless_request_line(head)) return true;
  return detect_end_of_headers(head.data(), static_cast<int>(head.size()));
}

struct HeadReader {
  CONNECTION_T* c;
  int side;
  int timeout;
  const char* name;
  // The bound this head is read under, even when a configuration load changes it meanwhile.
  unsigned bound;
  std::string head;
  long long last_line = monotonic_ms();

  // One line at a time, through the worker's scratch block, kept from head to head.
  static std::span<char> scratch_line(size_t size) {
    thread_local ScratchBlock line;
    return line.get(size);
  }

  Socket* reading() const { return side == 1 ? c->server.get() : c->client.get(); }
  Socket* other() const { return side == 1 ? c->client.get() : c->server.get(); }

  // Poll budget of this round in ms, or -2 when the idle time is used up.
  int poll_budget(int per_poll) const {
    if (reading()->in_len > 0) return 0;
    if (timeout < 1) return per_poll >= 1 ? per_poll * 1000 : -1;
    long long left = static_cast<long long>(timeout) * 1000 - (monotonic_ms() - last_line);
    if (left <= 0) return -2;
    long long wait = per_poll >= 1 ? std::min<long long>(left, per_poll * 1000LL) : left;
    return static_cast<int>(wait);
  }

  // Reads one line into the head. Returns HEADER_GET_OK to go on reading, or why to stop.
  HeaderGetStatus read_line(bool& complete) {
    Socket* sock = reading();
    sock->Blocking(false);
    size_t space = bound - std::min<size_t>(head.size(), bound);
    std::span<char> line = scratch_line(space + 1);
    errno = 0;
    int got = sock->GetLine(line.data(), static_cast<int>(space + 1), c->timeout,
                            static_cast<unsigned>(space));
    if (got < 0 && errno == EMSGSIZE) return HEADER_GET_TOO_LARGE;
    if (got <= 0) return got < 0 ? HEADER_GET_CLOSED : quiet_or_closed(sock);
    // Empty lines before a request line are what some clients send after a body; they are
    // skipped but do not count as progress, so a stream of them still runs into the time limit.
    if (head.empty() && blank_line(line.data(), got)) return HEADER_GET_OK;
    last_line = monotonic_ms();
    bool first = head.empty();
    head.append(line.data(), static_cast<size_t>(got));
    complete = head_complete(head, first, side);
    return HEADER_GET_OK;
  }

  // Input or hang-up on the other socket. Returns HEADER_GET_OK to go on reading.
  HeaderGetStatus other_event(short revents) {
    Socket* sock = other();
    if (revents & POLLIN) {
      errno = 0;
      if (sock->Read(nullptr, -1) > 0) return HEADER_GET_OK;
      if (errno != 0)
        putlog(LOG_ERROR | LOG_DEBUG, "%s:%d %s %s", "header_get", 934, name, strerror(errno));
    }
    if (side == 0) {
      // A left-over upstream socket closed: it is of no further use, and the client's request
      // is still wanted.
      c->server.reset();
      return HEADER_GET_OK;
    }
    c->keepalive = 0;
    c->server_keepalive = 0;
    c->client->failed = true;
    return HEADER_GET_OTHER_SIDE;
  }

  HeaderGetStatus run(int per_poll) {
    for (;;) {
      Socket* sock = reading();
      // Lines already read ahead need no wait: a head that arrived in one piece is taken
      // without a poll per line. The other side is looked at once the buffer runs dry.
      if (sock->in_len > 0) {
        bool complete = false;
        HeaderGetStatus status = read_line(complete);
        if (status != HEADER_GET_OK) return status;
        if (complete) return HEADER_GET_OK;
        continue;
      }
      Socket* peer = other();
      // Bytes the other side sends meanwhile (a pipelined request) are read ahead only up to
      // the head bound; beyond that they wait in the kernel rather than in our memory.
      bool watch = peer && !peer->failed && peer->fd >= 0 && peer->in_len < bound;
      sock->Blocking(true);
      if (watch) peer->Blocking(true);
      int wait = poll_budget(per_poll);
      if (wait == -2) {
        putlog(LOG_NETWORK, "%s:%d %s timedout: %d", "header_get", 857, name, timeout);
        return HEADER_GET_TIMEOUT;
      }
      pollfd fds[2] = {{sock->fd, POLLIN | POLLHUP, 0},
                       {watch ? peer->fd : -1, POLLIN | POLLHUP, 0}};
      int ready = poll(fds, watch ? 2 : 1, wait);
      if (ready < 0) {
        if (errno == EINTR || errno == EINPROGRESS) continue;
        if (sock->in_len == 0) {
          net_get_error(sock->fd, "header_get", 870);
          return HEADER_GET_CLOSED;
        }
      }
      if (sock->in_len > 0 || (ready > 0 && (fds[0].revents & POLLIN))) {
        // The poll has just seen the bytes: read them without a second wait. Whatever this
        // read cannot take (the peer closed, a TLS record not yet whole) the line read below
        // reports as before.
        if (sock->in_len == 0) {
          sock->Blocking(false);
          sock->Read(nullptr, -1);
        }
        bool complete = false;
        HeaderGetStatus status = read_line(complete);
        if (status != HEADER_GET_OK) return status;
        if (complete) return HEADER_GET_OK;
        continue;
      }
      if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        sock->failed = true;
        if (side == 0) c->keepalive = 0;
        return HEADER_GET_CLOSED;
      }
      if (watch && ready > 0 && fds[1].revents) {
        HeaderGetStatus status = other_event(fds[1].revents);
        if (status != HEADER_GET_OK) return status;
      }
    }
  }
};

}  // namespace

namespace {

std::string& spare_head_text() {
  thread_local std::string text;
  return text;
}

// A spare keeps what a usual head needs, not what the largest head allowed took.
constexpr size_t kSpareHeadTextMax = 16384;

}  // namespace

void header_text_recycle(std::string& text) {
  std::string& spare = spare_head_text();
  if (text.capacity() > spare.capacity() && text.capacity() <= kSpareHeadTextMax) spare.swap(text);
}

std::optional<std::string> header_get(CONNECTION_T* connection, int side, int timeout,
                                      HeaderGetStatus* status) {
  HeaderGetStatus result = HEADER_GET_CLOSED;
  std::optional<std::string> text;
  Socket* sock =
      connection ? (side == 1 ? connection->server.get() : connection->client.get()) : nullptr;
  if (sock != nullptr && sock->fd >= 0) {
    const HEADER* request = connection->header.get();
    const char* name = side == 0 ? (connection->ip.empty() ? "client" : connection->ip.c_str())
                       : request && !request->host.empty() ? request->host.c_str()
                                                           : "server";
    HeadReader reader{connection, side, timeout, name, max_head_size.load(), {}};
    // The thread's last head text lends its block; a head that arrived in one piece is taken
    // into one block.
    reader.head.swap(spare_head_text());
    reader.head.clear();
    reader.head.reserve(std::min(sock->in_len, reader.bound));
    int per_poll = timeout;
    if (side == 1 && request && (request->flags & HEADER_HAS_LENGTH))
      per_poll = connection->ctimeout;
    result = reader.run(per_poll);
    std::string& head = reader.head;
    if (result == HEADER_GET_TOO_LARGE) {
      putlog(LOG_WARNING | LOG_SECURITY, "%s: head larger than %u bytes refused", name,
             reader.bound);
      if (head.empty()) result = HEADER_GET_LINE_TOO_LARGE;
    }
    const bool too_large = result == HEADER_GET_TOO_LARGE || result == HEADER_GET_LINE_TOO_LARGE;
    // Only a whole head is a request; a response without a status line (HTTP/0.9) has no
    // head to wait for and is taken as far as it came.
    bool usable = result == HEADER_GET_OK ||
                  (side == 1 && !too_large && !head.empty() &&
                   header_type(head.data(), static_cast<unsigned>(head.size())) != 1);
    if (usable && !head.empty()) {
      text = std::move(head);
      result = HEADER_GET_OK;
    } else if (!head.empty() || too_large) {
      // The stream stopped in the middle of a head: whatever follows cannot be framed.
      if (side == 0) connection->keepalive = 0;
      if (side == 1) connection->server_keepalive = 0;
    }
  }
  if (status) *status = result;
  return text;
}

bool header_request_buffered(std::string_view bytes) {
  // The head is contiguous in the read-ahead once the line ends in front of it are skipped.
  size_t start = 0, pos = 0;
  while (pos < bytes.size()) {
    size_t eol = bytes.find('\n', pos);
    if (eol == std::string_view::npos) return false;
    bool first = pos == start;
    bool blank = blank_line(bytes.data() + pos, static_cast<int>(eol + 1 - pos));
    pos = eol + 1;
    if (first && blank) {
      start = pos;
      continue;
    }
    if (head_complete(bytes.substr(start, pos - start), first, 0)) return true;
  }
  return false;
}
