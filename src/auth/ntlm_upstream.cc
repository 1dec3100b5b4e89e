#include "auth/ntlm_upstream.h"

#include <ntlm.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "core/log.h"
#include "core/thread_safety.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/transfer.h"
#include "net/socket.h"

namespace {

// The library's builders share no documented guarantee of being re-entrant.
Mutex ntlm_builder_lock;

constexpr std::string_view kSignature{"NTLMSSP\0", 8};
constexpr std::string_view kLineJoin = "\r\nProxy-Authenticate: ";

// What the handshake changes on the request head and puts back before the real request goes.
struct RequestShape {
  std::string method;
  size_t content_length = 0;
  unsigned flags = 0;
  int chunked = 0;
  int server_keepalive = -1;
};

RequestShape shape_of(const CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  return {h->method, h->content_length, h->flags, h->chunked, c->server_keepalive};
}

void shape_restore(CONNECTION_T* c, const RequestShape& shape) {
  HEADER* h = c->header.get();
  h->method = shape.method;
  h->content_length = shape.content_length;
  h->flags = shape.flags;
  h->chunked = shape.chunked;
  c->server_keepalive = shape.server_keepalive;
}

void authorization_forget(CONNECTION_T* c) {
  OPENSSL_cleanse(c->proxy_authorization.data(), c->proxy_authorization.size());
  c->proxy_authorization.clear();
}

std::string ntlm_value(const void* message, size_t size) {
  return "NTLM " + base64_encode(std::string_view(static_cast<const char*>(message), size));
}

std::string negotiate_value(const CONNECTION_T* c) {
  tSmbNtlmAuthRequest request;
  {
    MutexLock hold(ntlm_builder_lock);
    buildSmbNtlmAuthRequest(&request, c->forward_user->c_str(), c->forward_domain.c_str());
  }
  return ntlm_value(&request, SmbLength(&request));
}

// The decoded challenge of the first "NTLM <challenge>" line of a Proxy-Authenticate value, when
// it is a challenge message whose every byte the library will read lies inside what came: the
// parent is not trusted to tell the builder where to look.
std::optional<std::string> challenge_message(std::string_view value) {
  std::string_view parameter;
  for (;;) {
    std::string_view line = value.substr(0, value.find(kLineJoin));
    if (line.size() > 5 && strncasecmp(line.data(), "NTLM ", 5) == 0) {
      parameter = line.substr(5);
      break;
    }
    if (line.size() == value.size()) return std::nullopt;
    value.remove_prefix(line.size() + kLineJoin.size());
  }
  std::string bytes = base64_decode(parameter);
  constexpr size_t kFixedPart = offsetof(tSmbNtlmAuthChallenge, reserved);
  constexpr size_t kMost = offsetof(tSmbNtlmAuthChallenge, buffer) + NTLM_MSG_BUFSIZE;
  if (bytes.size() < kFixedPart || bytes.size() > kMost) return std::nullopt;
  auto le = [&bytes](size_t at, size_t width) {
    size_t value = 0;
    for (size_t i = 0; i < width; ++i)
      value |= size_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
  };
  if (std::string_view(bytes).substr(0, kSignature.size()) != kSignature ||
      le(offsetof(tSmbNtlmAuthChallenge, msgType), 4) != 2)
    return std::nullopt;
  const size_t target = offsetof(tSmbNtlmAuthChallenge, uDomain);
  const size_t length = le(target + offsetof(tSmbStrHeader, len), 2);
  const size_t offset = le(target + offsetof(tSmbStrHeader, offset), 4);
  if (offset > bytes.size() || length > bytes.size() - offset) return std::nullopt;
  return bytes;
}

std::string authenticate_value(const CONNECTION_T* c, const std::string& challenge_bytes) {
  tSmbNtlmAuthChallenge challenge;
  std::memset(&challenge, 0, sizeof challenge);
  std::memcpy(&challenge, challenge_bytes.data(),
              std::min(challenge_bytes.size(), sizeof challenge));
  tSmbNtlmAuthResponse response;
  {
    MutexLock hold(ntlm_builder_lock);
    buildSmbNtlmAuthResponse(&challenge, &response, c->forward_user->c_str(),
                             c->forward_password ? c->forward_password->c_str() : "");
  }
  std::string value = ntlm_value(&response, SmbLength(&response));
  // The answers in it are derived from the password.
  OPENSSL_cleanse(&response, sizeof response);
  return value;
}

int handshake_refused(CONNECTION_T* c, const RequestShape& shape) {
  putlog(0, "error in NTLM forwarding");
  shape_restore(c, shape);
  return 0;
}

// The handshake began and cannot finish: the 407's body has been read off and the parent's later
// answer (if any) is not the request's, so the client gets the 407 alone and the connection to
// the parent goes.
int handshake_broken(CONNECTION_T* c, const RequestShape& shape) {
  authorization_forget(c);
  handshake_refused(c, shape);
  HEADER* r = c->rheader.get();
  r->content_length = 0;
  r->flags |= HEADER_HAS_LENGTH;
  r->chunked = 0;
  c->server_keepalive = 0;
  return 0;
}

}  // namespace

int send_ntlm_response(CONNECTION_T* c) {
  if (c->header == nullptr || c->rheader == nullptr || !c->forward_user) {
    putlog(0, "error in NTLM forwarding");
    return 0;
  }
  HEADER* h = c->header.get();
  const RequestShape shape = shape_of(c);
  // NTLM proves a connection, not a request: a parent that ends this one after its 407 could
  // never see the answer to its challenge.
  keepalive_check_server(c);
  if (c->server_keepalive == 0) return handshake_refused(c, shape);

  http_transfer_discard(c, Side::response);
  if ((c->flags & CONN_FAILED) || c->server == nullptr || c->server->failed)
    return handshake_broken(c, shape);
  // The negotiate leg carries no body: the request's own goes with the authenticated head.
  h->method = "GET";
  h->flags &= ~HEADER_HAS_LENGTH;
  h->content_length = 0;
  h->chunked = 0;
  c->server_keepalive = 1;
  c->proxy_authorization = negotiate_value(c);
  const int sent = header_send(h, c, Flow::to_server, 1);
  c->proxy_authorization.clear();
  if (sent <= 0) return handshake_broken(c, shape);

  std::optional<std::string> text = header_get(c, Side::response, c->timeout);
  std::unique_ptr<HEADER> answer(text ? http_header_parse_response(*text) : nullptr);
  if (text && answer == nullptr)
    putlog(LOG_ERROR, "[IP:%s] failed to parse header received from upstream proxy server",
           client_ip(c));
  std::optional<std::string> challenge =
      answer ? challenge_message(answer->proxy_authenticate_value) : std::nullopt;
  if (!challenge) return handshake_broken(c, shape);

  c->rheader = std::move(answer);
  http_transfer_discard(c, Side::response);
  c->proxy_authorization = authenticate_value(c, *challenge);
  OPENSSL_cleanse(challenge->data(), challenge->size());
  shape_restore(c, shape);
  header_send(h, c, Flow::to_server, 1);
  authorization_forget(c);
  return 1;
}
