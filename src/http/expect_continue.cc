// Expect: 100-continue on the way to the server: waiting a moment for its interim answer before
// a streamed request body is sent.
#include <strings.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/exchange_parts.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/transfer.h"
#include "net/socket.h"

namespace {

// How long a request whose body is streamed waits for the server's "100 Continue" before it
// sends the body anyway; a server that does not know the expectation just waits for the body.
constexpr int EXPECT_WAIT_SECONDS = 1;

}  // namespace

bool handle_expect_and_continue(CONNECTION_T* connection, std::optional<std::string>* final_head) {
  CONNECTION_T* c = connection;
  HEADER* h = c->header.get();
  if (final_head != nullptr) final_head->reset();
  auto line = std::find_if(h->headers.begin(), h->headers.end(), [](const HTTP_HEADER& l) {
    return strcasecmp(l.name.c_str(), "Expect") == 0;
  });
  if (line == h->headers.end()) return false;
  putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response",
         line->name.c_str(), line->value.c_str());
  int wait = std::min(c->timeout >= 1 ? c->timeout : EXPECT_WAIT_SECONDS, EXPECT_WAIT_SECONDS);
  std::optional<std::string> text = header_get(c, 1, wait);
  if (!text) {
    putlog(LOG_ERROR | LOG_HEADER,
           "the server did not respond to the Expect: 100-continue in request headers");
    return false;
  }
  std::unique_ptr<HEADER> interim(http_header_parse_response(*text));
  int code = interim != nullptr ? interim->code : -1;
  if (interim_response(code)) {
    // The interim answer stands as the response head while it is passed on.
    std::swap(c->rheader, interim);
    interim_forward(c);
    std::swap(c->rheader, interim);
    if (code != 100) return false;
    putlog(LOG_REQUEST, "got response to the 100 continue request");
    return true;
  }
  // The final answer (or one this proxy will refuse) came without the body: it is the
  // response.
  if (final_head != nullptr) *final_head = std::move(text);
  return false;
}
