#include "http/request_body.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "base/filebuf.h"
#include "config/general.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/request_admission.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "net/socket.h"

namespace {

// A client that asked "Expect: 100-continue" waits for leave before it sends the body. When
// the proxy itself is about to read the body, it gives that leave, and the question is not
// passed on: the server will get the whole body at once.
void continue_before_body(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  auto expect = std::find_if(h->headers.begin(), h->headers.end(), [](const HTTP_HEADER& line) {
    return strcasecmp(line.name.c_str(), "Expect") == 0;
  });
  if (expect == h->headers.end() || strcasecmp(expect->value.c_str(), "100-continue") != 0) return;
  h->headers.erase(expect);
  if (h->version == 2 && c->client != nullptr && !c->client->failed) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    c->client->Write(kContinue, sizeof kContinue - 1);
    c->client->Flush();
  }
}

}  // namespace

// The request body. A body that may have to be sent twice (credentials, a parent that asks for
// them) or that fits the upload buffer is read now; a larger one is streamed to the server later. A
// chunked upload has no length to judge by and is always streamed, re-chunked on the way, so
// that its size never decides how much memory it takes.
bool request_body_read(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  if (!header_declares_body(h)) {
    c->postdata = std::make_unique<Filebuf>();
    return true;
  }
  if (h->chunked) {
    c->postdata = std::make_unique<Filebuf>();
    c->flags |= CONN_STREAM_BODY;
    putlog(LOG_REQUEST, "chunked request body is streamed to the server");
    return true;
  }
  size_t length = h->content_length;
  if (length > c->upload_limit) {
    std::string limit = std::to_string(c->upload_limit);
    variable_set(c, "UPLOADLIMIT", limit);
    variable_set(c, "LIMIT_TYPE", "Upload Limit");
    refuse(c, {.page = "uploadlimit",
               .page_filter = "Upload Limits",
               .page_reason = limit,
               .filter = "limit_section",
               .reason = limit});
    // The record of a refused upload keeps the size the client wanted to send, as log readers
    // expect of this refusal, rather than the page's.
    c->log.size = length;
    putlog(LOG_WARNING | LOG_LIMITS, "blocked: upload size: %zu limit: %zu", length,
           static_cast<size_t>(c->upload_limit));
    return false;
  }
  c->upload_size = static_cast<unsigned>(length);
  uint32_t maxubuffer =
      general_section != nullptr ? general_section->maxubuffer_get(selectors_of(c)) : 0;
  // Credentials may make the body go out twice, but never past the upload buffer size: a
  // larger body is streamed like any other, so no client decides how much memory it takes.
  if (length <= maxubuffer) {
    continue_before_body(c);
    c->postdata = http_transfer_filebuf(c, Side::request);
    if (c->flags & CONN_FAILED) {
      // Part of a body must never go upstream as if it were the whole of it.
      putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] request body ended after %d of %zu bytes",
             client_ip(c), c->postdata->size, length);
      c->keepalive = 0;
      request_refuse_malformed(c, STATUS_BAD_REQUEST, "incomplete request body");
      return false;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", "handle_request", 2200,
           static_cast<size_t>(c->postdata->size));
    return true;
  }
  c->postdata = std::make_unique<Filebuf>();
  c->flags |= CONN_STREAM_BODY;
  putlog(LOG_WARNING | LOG_REQUEST, "content (%zu) exceeds maximum upload buffer size (%u)", length,
         maxubuffer);
  return true;
}

bool process_request(CONNECTION_T* connection, Filebuf* body) {
  CONNECTION_T* c = connection;
  if (!process_auth(c, body)) return false;
  const BodyPrint received = body != nullptr ? body_print(*body) : BodyPrint{};
  pipeline_run(Phase::request_body, c, body);
  if (c->rheader != nullptr) {
    attached_response_send(c, body);
    return false;
  }
  HEADER* h = c->header.get();
  if (!(c->flags & CONN_STREAM_BODY)) {
    // A buffered body goes upstream with the length of what is sent, which a rewrite may have
    // changed, even to nothing: a length left at the old value would make the server wait for
    // bytes that never come, or take the rest for the next request.
    const bool declared = header_declares_body(h) || (h->flags & HEADER_HAS_LENGTH);
    h->chunked = 0;
    if (body != nullptr && (body->size > 0 || declared)) {
      h->content_length = static_cast<size_t>(body->size);
      h->flags |= HEADER_HAS_LENGTH;
    }
    if (body != nullptr && body_print(*body) != received) body_validators_drop(h);
  }
  return true;
}
