// Feeds arbitrary bytes to the request-head parser. A head that parses must be freed cleanly,
// copy deeply, and regenerate into text that carries no stray line breaks and parses again to
// the same request.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/filebuf.h"
#include "head_lines.h"
#include "http/header.h"

namespace {

bool same_method(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

void check_regenerated(HEADER* h, int kind) {
  Filebuf out;
  header_send_filebuf(&out, h, nullptr, kind);
  out.Add("", 1);
  std::string_view text(out.data, static_cast<size_t>(out.size - 1));
  size_t first_line = text.find("\r\n");
  // A request line or field line beyond the parser's limits cannot be read back; that is a
  // limit, not a fault.
  if (check_lines(text) > HEADER_LINE_MAX || first_line > HEADER_TARGET_MAX) return;
  HEADER* again = http_header_parse_request(out.data);
  if (again == nullptr) __builtin_trap();
  bool ok = same_method(again->method, h->method) && again->chunked == h->chunked &&
            again->content_length == h->content_length;
  // A CONNECT names only host and port; whatever path came with it is not sent on.
  if (h->type != HEADER_CONNECT) ok = ok && again->file == h->file;
  if (kind == 1) ok = ok && again->host == h->host && again->port == h->port;
  if (kind == 1 && h->type == HEADER_ABSOLUTE) ok = ok && again->url == h->url;
  http_header_free(again);
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  HEADER* h = http_header_parse_request(text.c_str());
  if (h == nullptr) return 0;
  HEADER* copy = http_header_dup(h);
  // An origin-form request goes on only once its host is taken from the Host line (or it is
  // refused): regenerate it as it would then be, with a host of its own.
  if (copy->type == HEADER_ORIGIN && copy->host.empty()) copy->host = "origin.example";
  if (h->type != HEADER_CONNECT) check_regenerated(copy, 0);
  // A scheme without a known port leaves port 0, which no request can carry explicitly; such a
  // request is refused later as an unknown protocol and never sent on.
  if (h->type != HEADER_ORIGIN && h->port != 0) check_regenerated(copy, 1);
  http_header_free(copy);
  http_header_free(h);
  return 0;
}
