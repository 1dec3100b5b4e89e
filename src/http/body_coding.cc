// Response bodies held whole: whether to hold one, the buffering time limit, the processing it
// goes through, and the content coding taken off or put on for the client.
#include <strings.h>
#include <sys/socket.h>

#include <ctime>
#include <list>
#include <string>
#include <string_view>

#include "base/content_coding.h"
#include "base/filebuf.h"
#include "config/general.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/cache_control.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/transfer.h"
#include "http/url_commands.h"
#include "net/socket.h"

namespace {

// Whether the client accepts every coding of a Content-Encoding value (and asked for codings
// itself).
bool client_accepts_coding(const CONNECTION_T* c, std::string_view content_encoding) {
  if ((c->flags & CONN_FORCED_ENCODING) || c->header == nullptr) return false;
  const std::string& accepted = c->header->accept_encoding;
  for (std::string_view coding : content_codings(content_encoding))
    if (!accept_encoding_allows(accepted, coding)) return false;
  return true;
}

}  // namespace

bool response_exceeds_buffer(CONNECTION_T* connection) {
  const HEADER* r = connection->rheader.get();
  const uint32_t maxdbuffer =
      general_section != nullptr ? general_section->maxdbuffer_get(selectors_of(connection)) : 0;
  return r != nullptr && (r->flags & HEADER_HAS_LENGTH) && r->content_length > maxdbuffer &&
         !url_command_present(connection, "process");
}

bool buffer_check(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  const HEADER* h = c->header.get();
  const HEADER* r = c->rheader.get();
  if (h == nullptr || r == nullptr) return false;
  if (response_exceeds_buffer(c)) {
    // The buffered path is where such a body is refused rather than passed on unread.
    if (unread_body_refused.ask(false, c)) return true;
    putlog(LOG_DEBUG | LOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size",
           client_ip(c));
    c->flags &= ~CONN_PROCESS;
    return false;
  }
  // Asked first, whatever else calls for holding the body: what a check wants is what decides
  // whether a body it cannot read may still pass.
  if (pipeline_run(Phase::buffering, c, kNoBody) == Verdict::collect) return true;
  c->flags &= ~CONN_PROCESS;
  // Nothing the proxy could do to such a body would leave it readable: it goes on as it came.
  if (header_transfer_coded(r)) return false;
  if (!r->content_encoding.empty() && !client_accepts_coding(c, r->content_encoding)) return true;
  if (r->chunked && h->version < 2) return true;
  if (url_command_present(c, "raw") || url_command_present(c, "htmltree")) return true;
  if (!r->content_encoding.empty() && c->htmlstream != nullptr) return true;
  return general_section != nullptr && general_section->compressout_get(selectors_of(c)) == 1 &&
         !h->accept_encoding.empty() && r->content_type_base && r->content_encoding.empty() &&
         !cache_control_parse(r->cache_control).no_transform && accepts_encoded_content(c) &&
         general_section->encodemime_check(selectors_of(c), r->content_type_base->c_str());
}

void buffertimeout_set(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  int wait = general_section != nullptr ? general_section->bufferwait_get(selectors_of(c)) : 0;
  putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffer timeout: %u", client_ip(c),
         static_cast<unsigned>(wait));
  c->buffer_deadline = wait > 0 ? time(nullptr) + wait : 0;
}

void buffertimeout_check(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  const unsigned both = CONN_BUFFER | CONN_CACHING;
  if ((c->flags & both) != both || c->client == nullptr || c->buffer_deadline == 0) return;
  if (time(nullptr) < c->buffer_deadline) return;
  // The download goes on into the cache; the client that gave up waiting gets the download's
  // status page and is let go.
  pipeline_run(Phase::buffer_wait, c);
  c->keepalive = 0;
  c->client.reset();
  c->flags |= CONN_CLIENT_GONE;
}

bool process_response(CONNECTION_T* connection, Filebuf* body) {
  CONNECTION_T* c = connection;
  // The check that refused sent its page and filled the record with the status it sent (a
  // scanner that could not run answers otherwise than a block).
  if (pipeline_run(Phase::response_checks, c, body) != Verdict::proceed) {
    c->log.set_cachecode(CACHE_DENIED);
    return false;
  }
  pipeline_run(Phase::response_body, c, body);
  return true;
}

bool accepts_encoded_content(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  const std::string* accepted = c->header != nullptr ? &c->header->accept_encoding : nullptr;
  bool yes =
      !(c->flags & CONN_FORCED_ENCODING) && accepted != nullptr && !accepted->empty() &&
      (accept_encoding_allows(*accepted, "gzip") || accept_encoding_allows(*accepted, "deflate"));
  if (!yes)
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] client doesn't support encoded content", client_ip(c));
  return yes;
}

bool transfer_limit_check(CONNECTION_T*) {
  return true;
}

int protocol_http_read_callback(void* connection, unsigned len, const char* bytes) {
  auto* c = static_cast<CONNECTION_T*>(connection);
  c->received += len;
  if ((c->flags & CONN_CACHING) && c->cache != nullptr && bytes != nullptr && len > 0)
    cached_body_add.ask(0, c->cache, bytes, len);
  if (c->download_remaining != CONN_NO_LIMIT) {
    if (len >= c->download_remaining) {
      c->download_remaining = 0;
      c->flags |= CONN_FAILED;
      return -1;
    }
    c->download_remaining -= len;
  }
  buffertimeout_check(c);
  return 0;
}

BodyPrint body_print(const Filebuf& body) {
  const std::string_view bytes = body.view();
  return {bytes.size(), std::hash<std::string_view>{}(bytes)};
}

void body_validators_drop(HEADER* head) {
  if (head == nullptr) return;
  auto describes_bytes = [](const HTTP_HEADER& line) {
    for (const char* name : {"ETag", "Content-MD5", "Content-Range"})
      if (strcasecmp(line.name.c_str(), name) == 0) return true;
    return false;
  };
  head->headers.remove_if(describes_bytes);
  head->filtered.remove_if(describes_bytes);
}

void body_validators_compressed(HEADER* head) {
  if (head == nullptr) return;
  for (std::list<HTTP_HEADER>* lines : {&head->headers, &head->filtered}) {
    lines->remove_if([&](HTTP_HEADER& line) {
      if (strcasecmp(line.name.c_str(), "ETag") == 0) {
        line.value = etag_compressed(line.value, head->content_encoding);
        return line.value.empty();
      }
      return strcasecmp(line.name.c_str(), "Content-MD5") == 0 ||
             strcasecmp(line.name.c_str(), "Content-Range") == 0;
    });
  }
}

// A response that a policy stage attached to the connection in place of the
// upstream one: a body the client is still sending is read and dropped first,
// so it is not taken for the next request.
void attached_response_send(CONNECTION_T* c, Filebuf* body) {
  HEADER* request = c->header.get();
  HEADER* head = c->rheader.get();
  if (request != nullptr && (request->flags & HEADER_BODY_PENDING) &&
      header_declares_body(request)) {
    putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it",
           "process_request", 789);
    http_transfer_discard(c, Side::request);
    if (request->flags & HEADER_BODY_PENDING) c->keepalive = 0;
  }
  head->content_length = body != nullptr ? static_cast<size_t>(body->size) : 0;
  head->flags |= HEADER_HAS_LENGTH;
  head->chunked = 0;
  header_send(head, c, Flow::to_client, 2);
  const bool with_body = body != nullptr && body->size > 0 && !(c->flags & CONN_HEAD);
  if (with_body) http_send_body(c, body);
  // The record keeps what the client was sent, whatever the stage had noted.
  c->log.status = head->code;
  c->log.size = with_body ? static_cast<uint64_t>(body->size) : 0;
  header_give_back(c->rheader);
}

int body_encode(CONNECTION_T* connection, Filebuf* body) {
  if (connection == nullptr || (connection->flags & CONN_FORCED_ENCODING)) return 0;
  // Without a response head to name the coding the client could not read
  // the body, so nothing is encoded.
  if (connection->header == nullptr || connection->rheader == nullptr) return 0;
  const std::string& accepted = connection->header->accept_encoding;
  if (accepted.empty()) return 0;
  if (general_section == nullptr || general_section->compressout_get(selectors_of(connection)) != 1)
    return 0;
  HEADER* r = connection->rheader.get();
  // The sender asked that no one on the way change the bytes, and a body whose transfer coding
  // stays on could only be compressed unreadable.
  if (cache_control_parse(r->cache_control).no_transform || header_transfer_coded(r)) return 0;
  const char* coding = body->EncodeAccepted(accepted);
  if (coding == nullptr) return 0;
  r->content_encoding = coding;
  // Another client may be given the body uncompressed: a cache on the way must tell them apart.
  vary_accept_encoding(r);
  return 1;
}

ContentDecoding body_decode(CONNECTION_T* connection, Filebuf* body, size_t max_size) {
  const HEADER* response = connection ? connection->rheader.get() : nullptr;
  return body->DecodeNamed(response ? std::string_view(response->content_encoding) : "", max_size);
}
