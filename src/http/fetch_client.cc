#include "http/fetch_client.h"

#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/filebuf.h"
#include "base/url.h"
#include "base/url_coding.h"
#include "core/log.h"
#include "http/exchange_parts.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/transfer.h"
#include "net/socket.h"

namespace {

constexpr const char* kDefaultUserAgent =
    "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// Frees the record through the same reset as a client's request (which pools or closes the
// upstream socket), whatever way the fetch ends.
struct FetchRecord {
  CONNECTION_T* c = connection_new();
  ~FetchRecord() {
    if (c->header != nullptr)
      OPENSSL_cleanse(c->header->authorization.data(), c->header->authorization.size());
    connection_reset(c);
    connection_free(c);
  }
};

void record_prepare(CONNECTION_T* c) {
  // Nothing may ever be written towards a client: there is none, not even for an error page.
  c->flags |= CONN_CLIENT_GONE;
  c->ip = "127.0.0.1";
  c->interface = "127.0.0.1";
  c->forward_type = FORWARD_DIRECT;
  const int seconds = static_cast<int>(kFetchTimeout.count());
  c->ctimeout = c->timeout = c->keeptimeout = seconds;
}

void head_prepare(CONNECTION_T* c, const URL& url, const std::list<HTTP_HEADER>* lines) {
  c->header.reset(header_new());
  HEADER* h = c->header.get();
  h->type = HEADER_ABSOLUTE;
  h->version = 2;
  h->method = "GET";
  h->protocol = url.protocol;
  h->host = url.host;
  h->port = url.port;
  h->file = url.path;
  header_complete(h);
  if (lines != nullptr)
    h->headers = *lines;
  else
    header_line_add(h->headers, 1, "User-Agent", kDefaultUserAgent);
  // The URL keeps its credentials encoded; the head holds them as they are meant.
  if (url.user != nullptr) h->username = url_decode_bytes(url.user);
  if (url.password != nullptr) h->password = url_decode_bytes(url.password);
  // Kept in the head for the whole fetch, so that a retry on a fresh connection (a pooled one
  // the server had closed) carries the credentials too; wiped when the fetch ends.
  if (!h->username.empty() || !h->password.empty())
    h->authorization = basic_credentials_value(h->username.c_str(), h->password.c_str());
}

bool request_send(CONNECTION_T* c) {
  // Asks the server to keep the connection, as a client's request does: the pool may reuse it.
  c->server_keepalive = 1;
  return header_send(c->header.get(), c, Flow::to_server, request_kind(c)) > 0;
}

// The response head, parsed into the record; false when none came or it does not parse.
bool response_head_read(CONNECTION_T* c) {
  std::optional<std::string> text =
      header_get_reconnect(c, static_cast<int>(kFetchTimeout.count()));
  if (!text) return false;
  c->rheader.reset(http_header_parse_response(*text));
  return c->rheader != nullptr && c->rheader->version != 0;
}

std::unique_ptr<Filebuf> body_take(CONNECTION_T* c, size_t body_max) {
  auto body = std::make_unique<Filebuf>();
  if (no_body_expected(c)) return body;
  BodyRest rest;
  body_read(body.get(), c, Side::response, body_max, &rest);
  if (rest.more) {
    putlog(LOG_ERROR | LOG_NETWORK, "fetch: body from %s longer than %zu bytes",
           c->header->host.c_str(), body_max);
    c->server_keepalive = 0;
    return nullptr;
  }
  if (c->flags & CONN_FAILED) {
    c->server_keepalive = 0;
    return nullptr;
  }
  return body;
}

}  // namespace

HttpResponse::~HttpResponse() = default;

std::unique_ptr<HttpResponse> http_fetch(const URL& url, const std::list<HTTP_HEADER>* lines,
                                         size_t body_max) {
  if (url.protocol == nullptr || url.host == nullptr || url.path == nullptr ||
      std::string(url.protocol) != "http" || url.port <= 0 || url.port > 65535)
    return nullptr;
  FetchRecord record;
  CONNECTION_T* c = record.c;
  record_prepare(c);
  head_prepare(c, url, lines);
  if (protocol_start(c) < 0) return nullptr;
  if (!request_send(c) || !response_head_read(c)) {
    c->server_keepalive = 0;
    return nullptr;
  }
  std::unique_ptr<Filebuf> body = body_take(c, body_max);
  if (body == nullptr) return nullptr;
  keepalive_check_server(c);
  auto response = std::make_unique<HttpResponse>();
  response->head = std::move(c->rheader);
  response->body = std::move(body);
  return response;
}

int http_fetch_text(const std::string& url, std::string* body) {
  unique_url parsed(url_parse(url.c_str()));
  if (parsed == nullptr) return 0;
  std::unique_ptr<HttpResponse> response = http_fetch(*parsed, nullptr);
  if (response == nullptr) return 0;
  if (body != nullptr) body->assign(response->body->data, response->body->size);
  return response->head->code;
}
