// Parsing a response's status line (the version, the status code and a reason phrase that may
// be passed on as it came), an HTTP/0.9 answer that has none, then the header lines
// (header_parse.cc). Every refusal of a response is a 502 to the client.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/field_list.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_parse_parts.h"

namespace {

HEADER* response_failure(HEADER* h, std::string_view text, HeaderRefusal* refusal,
                         std::string reason) {
  refuse(refusal, STATUS_BAD_GATEWAY, std::move(reason));
  // Every refusal of a response is answered the same way, whatever a line check said.
  if (refusal != nullptr) refusal->status = STATUS_BAD_GATEWAY;
  std::string shown(text.substr(0, head_end(text)));
  putlog(LOG_ERROR | LOG_DEBUG, "malformatted server response:\n%s", header_redact(shown).c_str());
  http_header_free(h);
  return nullptr;
}

// "%10[^/]/%c.%c %d" read strictly: a word, '/', digit '.' digit, blanks, a status of one to
// three digits. Returns false when the line is not a status line at all.
bool split_status_line(std::string_view line, std::string& version, std::string_view& code) {
  size_t slash = line.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 10) return false;
  if (line.substr(0, slash).find_first_of(" \t") != std::string_view::npos) return false;
  if (line.size() < slash + 4) return false;
  char major = line[slash + 1], dot = line[slash + 2], minor = line[slash + 3];
  if (!isdigit(static_cast<unsigned char>(major)) || dot != '.' ||
      !isdigit(static_cast<unsigned char>(minor)))
    return false;
  version = std::string(line.substr(0, slash + 4));
  std::string_view rest = line.substr(slash + 4);
  size_t blanks = 0;
  while (blanks < rest.size() && is_blank(rest[blanks])) blanks++;
  rest.remove_prefix(blanks);
  size_t digits = 0;
  while (digits < rest.size() && isdigit(static_cast<unsigned char>(rest[digits]))) digits++;
  code = rest.substr(0, digits);
  return blanks > 0 && digits > 0;
}

// The text after the status code, when it is a reason phrase that can be sent on as it came
// (blanks, visible and non-ASCII bytes only); nothing otherwise, so that the standard phrase goes.
std::optional<std::string> received_reason(std::string_view line, std::string_view code) {
  std::string_view rest = line.substr(static_cast<size_t>(code.data() - line.data()) + code.size());
  if (!rest.empty()) {
    if (!is_blank(rest.front())) return std::nullopt;
    rest.remove_prefix(1);
  }
  for (char c : rest) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
  }
  return std::string(rest);
}

}  // namespace

HEADER* http_header_parse_response(std::string_view text, HeaderRefusal* refusal) {
  HEADER* h = header_new();
  h->type = HEADER_RESPONSE;
  std::string_view line = first_line(text);
  // The bound is on the line itself, not on how it ends, so that a status line passed on with
  // CRLF reads back as it came in with a bare LF.
  if (line.size() > HEADER_STATUS_LINE_MAX)
    return response_failure(h, text, refusal, "status line too long");
  std::string version;
  std::string_view code;
  if (!split_status_line(line, version, code)) {
    // Something that starts like a status line but is not one is a broken response, not an
    // HTTP/0.9 body.
    if (header_type(text.data(), static_cast<unsigned>(std::min<size_t>(text.size(), 5))) == 1)
      return response_failure(h, text, refusal, "malformed status line");
    h->version = 0;
    h->code = 200;
    putlog(LOG_DEBUG, "HTTP/0.9 header");
    h->raw = "HTTP/1.1 200 OK\r\n\r\n";
    return h;
  }
  if (has_control_byte(line))
    return response_failure(h, text, refusal, "control byte in the status line");
  h->version = field_name_equals(version, "HTTP/1.1") ? 2 : 1;
  h->code = 0;
  for (char c : code.substr(0, 4)) h->code = h->code * 10 + (c - '0');
  if (code.size() != 3 || h->code < 100 || h->code > 599)
    return response_failure(h, text, refusal, "status outside 100-599");
  h->reason = received_reason(line, code);
  if (!http_header_list_parse(h, text, refusal))
    return response_failure(h, text, refusal, "invalid header lines");
  if (h->code == 401 || h->code == 407) h->flags |= HEADER_CREDENTIALS;
  set_raw(h, text);
  return h;
}
