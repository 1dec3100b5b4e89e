#include "auth/challenge_leg.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "auth/basic_auth.h"
#include "base/clock.h"
#include "base/filebuf.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/request_head.h"
#include "http/transfer.h"
#include "http/url_commands.h"
#include "net/socket.h"

const char* scheme_word(const CONNECTION_T* c) {
  return c->auth_scheme == AUTH_SCHEME_NTLM ? "NTLM" : "Negotiate";
}

void handshake_begin(CONNECTION_T* c) {
  const int seconds = c->timeout >= 1 ? c->timeout : CONN_DEFAULT_TIMEOUT;
  c->handshake.legs = 0;
  c->handshake.deadline_ms = monotonic_ms() + seconds * 1000LL;
}

namespace {

bool handshake_spent(const CONNECTION_T* c) {
  return c->handshake.legs >= SSO_HANDSHAKE_LEGS_MAX ||
         (c->handshake.deadline_ms > 0 && monotonic_ms() >= c->handshake.deadline_ms);
}

// The leg's answer: the challenge with an empty body on a connection kept open for the reply.
std::unique_ptr<HEADER> challenge_head(const CONNECTION_T* c) {
  std::unique_ptr<HEADER> h(header_new());
  const bool transparent = c->header->type == HEADER_ORIGIN;
  h->type = HEADER_RESPONSE;
  h->version = 2;
  h->code = transparent ? STATUS_UNAUTHORIZED : STATUS_PROXY_AUTH_REQUIRED;
  h->content_length = 0;
  h->flags |= HEADER_HAS_LENGTH | HEADER_CREDENTIALS;
  header_line_add(h->headers, 1, transparent ? "WWW-Authenticate" : "Proxy-Authenticate",
                  c->negotiate_data);
  return h;
}

// The challenged request's body must be off the connection before the client's reply can be read.
// A body the request stage buffered is simply dropped; one still on the socket is read only
// within the bound.
bool challenged_body_discard(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  if (c->postdata != nullptr) c->postdata->Resize(0);
  if (!header_declares_body(h) || !(c->flags & CONN_STREAM_BODY)) return true;
  putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it",
         "send_auth_request_to_client", c->requests);
  if (h->chunked || h->content_length > static_cast<size_t>(SSO_LEG_BODY_MAX)) return false;
  const int length = static_cast<int>(h->content_length);
  const int read = net_filebuf_read(nullptr, c, Flow::to_server, length);
  if (read != length || (c->flags & CONN_FAILED)) return false;
  c->flags &= ~CONN_STREAM_BODY;
  return true;
}

// Waits until the client's next head is whole in the read-ahead (or the socket failed, or the
// head outgrew the bound: header_get then says so), at most until the handshake's end.
bool next_head_arrived(CONNECTION_T* c) {
  Socket* s = c->client.get();
  for (;;) {
    if (s->failed) return false;
    if (header_request_buffered({s->in_data != nullptr ? s->in_data : "", s->in_len})) return true;
    if (s->in_len >= header_get_max_size()) return true;
    const long long left = c->handshake.deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    pollfd pfd{s->fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || s->Read(nullptr, -1, 0) <= 0) return false;
  }
}

const std::string& credentials_of_head(const HEADER* h) {
  return h->type == HEADER_ORIGIN && h->proxy_authorization.empty() ? h->authorization
                                                                    : h->proxy_authorization;
}

// The client's reply becomes the request: its body is the request's, still on the socket.
void head_replace(CONNECTION_T* c, std::unique_ptr<HEADER> next) {
  header_give_back(c->header);
  c->header = std::move(next);
  if (c->postdata != nullptr) c->postdata->Resize(0);
  c->flags &= ~CONN_STREAM_BODY;
  c->upload_size = 0;
  if (header_declares_body(c->header.get())) {
    c->flags |= CONN_STREAM_BODY;
    c->upload_size = static_cast<unsigned>(c->header->content_length);
  }
  keepalive_check_client(c);
  url_command_extract(c);
  log_request_fields(c);
}

int leg_failed(CONNECTION_T* c) {
  c->keepalive = 0;
  return -1;
}

}  // namespace

int send_auth_request_to_client(CONNECTION_T* c) {
  if (c == nullptr || c->header == nullptr || c->client == nullptr) return -1;
  if (handshake_spent(c)) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] %s handshake ended after %d challenges",
           client_ip(c), scheme_word(c), c->handshake.legs);
    return leg_failed(c);
  }
  ++c->handshake.legs;
  if (!challenged_body_discard(c)) return leg_failed(c);
  c->keepalive = 1;
  std::unique_ptr<HEADER> challenge = challenge_head(c);
  if (header_send(challenge.get(), c, Flow::to_client, 2) <= 0 || c->client->Flush() != 0)
    return leg_failed(c);
  header_give_back(challenge);

  std::optional<std::string> text;
  if (next_head_arrived(c)) {
    const long long left_ms = std::max(c->handshake.deadline_ms - monotonic_ms(), 1000LL);
    text = header_get(c, Side::request, static_cast<int>(left_ms / 1000));
  }
  if (!text) {
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] no response from client", client_ip(c));
    return leg_failed(c);
  }
  HeadTextRecycle recycle{*text};
  const std::string shown = header_redact(*text);
  putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] client authentication response headers:\n%s",
         client_ip(c), shown.c_str());
  std::unique_ptr<HEADER> next(http_header_parse_request(*text));
  if (next == nullptr) return leg_failed(c);
  const std::string& offered = credentials_of_head(next.get());
  if (offered.empty()) {
    putlog(LOG_WARNING | LOG_SECURITY,
           "[IP:%s] [request:%d] NULL Proxy-Authorization Headers recieved:\n%s", client_ip(c),
           c->requests, shown.c_str());
    return leg_failed(c);
  }
  // Only the schemes of a handshake go on to the service: a client that falls back to Basic here
  // would hand its password to a third party.
  const AuthScheme scheme = auth_scheme_parse(offered.c_str(), nullptr);
  if (scheme != AUTH_SCHEME_NTLM && scheme != AUTH_SCHEME_NEGOTIATE) {
    putlog(LOG_WARNING | LOG_SECURITY,
           "[IP:%s] [request:%d] handshake answered with credentials of another scheme",
           client_ip(c), c->requests);
    return leg_failed(c);
  }
  c->auth_scheme = scheme;
  head_replace(c, std::move(next));
  return 0;
}
