#include "http/refusal.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/clock.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"

void refuse(CONNECTION_T* connection, const Refusal& refusal) {
  CONNECTION_T* c = connection;
  if (refusal.ends_connection) c->keepalive = 0;
  c->variables["FILTER"] = refusal.page_filter;
  c->variables["REASON"] = refusal.page_reason;
  const int sent = template_send(c, refusal.page, refusal.status);
  if (sent == 0) c->log.size = 0;
  c->log.set_refused(sent != 0 ? sent : refusal.status, refusal.filter, refusal.reason);
}

void refuse_unchecked(CONNECTION_T* connection, const UncheckedRefusal& unchecked) {
  CONNECTION_T* c = connection;
  putlog(LOG_WARNING | unchecked.log_level, "[IP:%s] %s refused, %s could not check it: %s",
         client_ip(c), c->header != nullptr ? c->header->url.c_str() : "-", unchecked.check.c_str(),
         unchecked.why.c_str());
  refuse(c, {.page = "uncheckable",
             .page_filter = unchecked.check,
             .page_reason = unchecked.why,
             .status = unchecked.status,
             .filter = unchecked.filter,
             .reason = unchecked.record_reason.empty() ? unchecked.why : unchecked.record_reason,
             .ends_connection = false});
}

// ---------------------------------------------------------------- refusing what cannot be read

namespace {

// How long and how much a refused client may still send before the connection is closed: its
// request is still arriving, and closing on unread bytes would reset the connection and could
// destroy the answer before the client has read it.
constexpr int REFUSAL_LINGER_MS = 2000;
constexpr size_t REFUSAL_LINGER_BYTES = 1 << 20;

// After the answer: the proxy's side is shut, and what the client still sends is read and
// dropped until it closes too, or the time or byte allowance runs out.
void client_linger(CONNECTION_T* c) {
  Socket* s = c->client.get();
  if (s == nullptr || s->failed || s->fd < 0) return;
  s->Flush();
  if (shutdown(s->fd, SHUT_WR) != 0) return;
  s->Clear(0);
  const long long deadline = monotonic_ms() + REFUSAL_LINGER_MS;
  size_t dropped = 0;
  char scrap[8192];
  while (dropped < REFUSAL_LINGER_BYTES) {
    long long left = deadline - monotonic_ms();
    if (left <= 0) break;
    pollfd pfd{s->fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = recv(s->fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  s->failed = true;
}

const char* refusal_template(int status) {
  return status >= STATUS_INTERNAL_ERROR ? "badprotocol" : "badrequest";
}

}  // namespace

void request_refuse_malformed(CONNECTION_T* connection, int status, const std::string& reason) {
  CONNECTION_T* c = connection;
  putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] request refused with %d: %s", client_ip(c), status,
         reason.c_str());
  // Nothing in the request can be trusted, its framing least of all: the answer is the proxy's
  // own, and the connection ends with it.
  c->header.reset();
  refuse(c, {.page = refusal_template(status),
             .page_filter = "security-restrictions",
             .page_reason = reason,
             .status = status,
             .filter = "security-restrictions",
             .reason = reason});
  client_linger(c);
}
