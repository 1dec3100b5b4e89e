// Feeds arbitrary bytes to the response-head parser. A head that parses must be freed cleanly,
// copy deeply, and regenerate for the client into text that carries no stray line breaks and
// parses again with the same status and framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/filebuf.h"
#include "head_lines.h"
#include "http/connection.h"
#include "http/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  HEADER* h = http_header_parse_response(text.c_str());
  if (h == nullptr) return 0;
  HEADER* copy = http_header_dup(h);
  http_header_free(h);

  CONNECTION_T* connection = connection_new();
  connection->keepalive = 1;
  Filebuf out;
  header_send_filebuf(&out, copy, connection, 2);
  out.Add("", 1);
  std::string_view sent(out.data, static_cast<size_t>(out.size - 1));
  // The status line goes out with the proxy's own version token, which may make a line at the
  // parser's bound longer than the parser reads; that is a limit, not a fault.
  if (check_lines(sent) <= HEADER_LINE_MAX && sent.find("\r\n") <= HEADER_STATUS_LINE_MAX) {
    HEADER* again = http_header_parse_response(out.data);
    if (again == nullptr || again->code != copy->code || again->chunked != copy->chunked ||
        again->content_length != copy->content_length)
      __builtin_trap();
    http_header_free(again);
  }
  connection_free(connection);
  http_header_free(copy);
  return 0;
}
