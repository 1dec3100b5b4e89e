#include "auth/auth_service.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "auth/basic_auth.h"
#include "auth/dn_cache.h"
#include "base/clock.h"
#include "core/log.h"
#include "core/options.h"
#include "core/thread_safety.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/transfer.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

Mutex endpoint_lock;
AuthServiceEndpoint endpoint GUARDED_BY(endpoint_lock);

const char* scheme_word(const CONNECTION_T* c) {
  return c->auth_scheme == AUTH_SCHEME_NTLM ? "NTLM" : "Negotiate";
}

// A name the service returns goes into logs, the access log and the rule search: one holding a
// line break or longer than any credentials the proxy takes is not a name.
bool believable_user(std::string_view name) {
  if (name.empty() || name.size() > BASIC_FIELD_MAX) return false;
  return std::none_of(name.begin(), name.end(), [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool kept_alive(const HEADER& h) {
  if (h.keepalive == 0 || h.proxy_keepalive == 0) return false;
  return h.version == 2 || h.keepalive == 1 || h.proxy_keepalive == 1;
}

// The credentials the client's current head offers: those the access stage read.
const std::string& client_credentials(const CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  return h->type == HEADER_ORIGIN && h->proxy_authorization.empty() ? h->authorization
                                                                    : h->proxy_authorization;
}

// While the service is spoken to, its socket stands in the upstream slot, so the head and body
// readers serve it as any server; the upstream socket and its keep-alive decision are back when
// the scope ends.
class ServiceInUpstreamSlot {
 public:
  explicit ServiceInUpstreamSlot(CONNECTION_T* c) : c_(c), server_keepalive_(c->server_keepalive) {
    std::swap(c_->server, c_->auth_service);
  }
  ~ServiceInUpstreamSlot() {
    std::swap(c_->server, c_->auth_service);
    c_->server_keepalive = server_keepalive_;
  }
  ServiceInUpstreamSlot(const ServiceInUpstreamSlot&) = delete;
  ServiceInUpstreamSlot& operator=(const ServiceInUpstreamSlot&) = delete;

 private:
  CONNECTION_T* c_;
  int server_keepalive_;
};

int service_failed(CONNECTION_T* c, const char* what) {
  putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] [%s:%d] %s:%s", client_ip(c), scheme_word(c),
         c->requests, auth_service_endpoint().host.c_str(), what);
  c->ntlm_state = NtlmState::failed;
  return 500;
}

// What of a challenge the log may show: its scheme. The token after it is a message of the
// handshake, which a reader of the log could replay or crack.
std::string_view challenge_scheme(std::string_view challenge) {
  return challenge.substr(0, challenge.find(' '));
}

// Seconds an answer may take: the connection's time-out, but never past the handshake's end.
int answer_wait(const CONNECTION_T* c) {
  int seconds = c->timeout >= 1 ? c->timeout : CONN_DEFAULT_TIMEOUT;
  if (c->handshake.deadline_ms > 0) {
    const long long left_ms = c->handshake.deadline_ms - monotonic_ms();
    seconds = static_cast<int>(std::clamp<long long>((left_ms + 999) / 1000, 1, seconds));
  }
  return seconds;
}

}  // namespace

void auth_service_configure(std::string host, int port) {
  MutexLock guard(endpoint_lock);
  endpoint.host = host.empty() ? AUTH_SERVICE_HOST_DEFAULT : std::move(host);
  endpoint.port = port >= 1 && port <= 65535 ? port : AUTH_SERVICE_PORT_DEFAULT;
}

AuthServiceEndpoint auth_service_endpoint() {
  MutexLock guard(endpoint_lock);
  return endpoint;
}

AuthServiceAnswer auth_service_answer_parse(std::string_view head) {
  AuthServiceAnswer answer;
  std::unique_ptr<HEADER> h(http_header_parse_response(head));
  // Without a status line (what the parser takes for an HTTP/0.9 answer) nothing was said.
  if (h == nullptr || h->version == 0 || h->code < 100) return answer;
  answer.status = h->code;
  answer.value = h->proxy_authenticate_value;
  answer.location = h->location;
  answer.body_length = (h->flags & HEADER_HAS_LENGTH) ? h->content_length : 0;
  answer.verdict = AuthServiceVerdict::failure;
  if (h->code == 200 && believable_user(answer.value)) {
    answer.verdict = AuthServiceVerdict::authenticated;
  } else if (h->code == 407 && kept_alive(*h) && !answer.value.empty() && !h->chunked &&
             answer.body_length <= AUTH_SERVICE_BODY_MAX) {
    answer.verdict = AuthServiceVerdict::challenge;
  }
  return answer;
}

int make_new_httpauth_socket(CONNECTION_T* c) {
  if (c->auth_service != nullptr) return 0;
  const AuthServiceEndpoint where = auth_service_endpoint();
  const int fd = net_connect(where.host.c_str(), where.port, AUTH_SERVICE_CONNECT_TIMEOUT);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_SECURITY, "creating new %s connection:%d", where.host.c_str(), -1);
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] connection failed to %s:%d", client_ip(c),
           where.host.c_str(), where.port);
    return fd == -3 ? -3 : -1;
  }
  c->auth_service = std::make_unique<Socket>(fd);
  c->auth_service->Set_timeout(c->timeout);
  c->auth_service->Set_send_timeout(c->timeout);
  putlog(LOG_DEBUG | LOG_SECURITY, "creating new %s connection:%d", where.host.c_str(), fd);
  return 0;
}

void flush_httpauth_socket(CONNECTION_T* c) {
  if (c->auth_service == nullptr) return;
  c->auth_service->Flush();
  c->auth_service->Clear(0);
}

void close_httpauth_socket(CONNECTION_T* c) {
  c->auth_service.reset();
}

int validate_auth_tracking(CONNECTION_T* c) {
  if (c->auth_service == nullptr || c->header == nullptr)
    return service_failed(c, "socket write failed");
  flush_httpauth_socket(c);
  const std::string host = auth_service_endpoint().host;
  const HEADER* h = c->header.get();
  const std::string& forwarded = h->x_forwarded_for.empty() ? c->ip : h->x_forwarded_for;
  std::string ask;
  ask.append("GET http://").append(host).append("/authenticate HTTP/1.1\r\nHost: ").append(host);
  ask.append("\r\nX-Forwarded-For: ").append(forwarded);
  ask.append("\r\nProxy-Authorization: ").append(client_credentials(c));
  ask.append("\r\nConnection: Keep-Alive\r\n\r\n");

  ServiceInUpstreamSlot slot(c);
  Socket* service = c->server.get();
  if (service->Write(ask.data(), static_cast<int>(ask.size())) < 0 && service->failed)
    return service_failed(c, "socket write failed");
  if (service->Flush() != 0 || service->failed) return service_failed(c, "socket write failed");
  std::optional<std::string> text = header_get(c, Side::response, answer_wait(c));
  if (!text) return service_failed(c, "socket read failed");
  putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] auth service:\n%s", client_ip(c),
         header_redact(*text).c_str());
  AuthServiceAnswer answer = auth_service_answer_parse(*text);
  if (answer.verdict == AuthServiceVerdict::corrupted)
    return service_failed(c, "response corrupted");
  putlog(LOG_DEBUG | LOG_SECURITY, "%s:%d: %s response code:%d challenge: %.*s",
         "validate_auth_tracking", c->requests, scheme_word(c), answer.status,
         static_cast<int>(challenge_scheme(answer.value).size()),
         challenge_scheme(answer.value).data());
  switch (answer.verdict) {
    case AuthServiceVerdict::authenticated:
      c->auth_user = std::move(answer.value);
      c->ntlm_state = NtlmState::complete;
      putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]",
             client_ip(c), scheme_word(c), c->auth_user.c_str(), answer.location.c_str());
      if (!answer.location.empty()) update_dn_cache(c->auth_user.c_str());
      return 200;
    case AuthServiceVerdict::challenge:
      // The next answer must be the first thing read from the connection.
      if (answer.body_length > 0 &&
          net_filebuf_read(nullptr, c, Flow::to_client, static_cast<int>(answer.body_length)) <= 0)
        return service_failed(c, "socket read failed");
      c->negotiate_data = std::move(answer.value);
      c->ntlm_state = NtlmState::challenged;
      return 407;
    default:
      putlog(LOG_ERROR | LOG_SECURITY, "code:%d challenge: %.*s", answer.status,
             static_cast<int>(challenge_scheme(answer.value).size()),
             challenge_scheme(answer.value).data());
      return 500;
  }
}
