// Parsing the header lines of request and response heads into a HEADER and settling the framing
// they announce (Content-Length, Transfer-Encoding, Connection), with every refusal a sender is
// answered with; the start lines are read in header_request_line.cc and header_status_line.cc.

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/field_list.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_parse_parts.h"

namespace {

// Header lines whose field holds one value. A repeated line is never lost: the last one fills
// the field (which the writer regenerates), the earlier ones go on as they came.
struct FieldLine {
  const char* name;
  std::string HEADER::*field;
};
constexpr FieldLine kFieldLines[] = {
    {"Location", &HEADER::location},
    {"Host", &HEADER::host_header},
    {"Referer", &HEADER::referer},
    {"User-Agent", &HEADER::user_agent},
    {"Expires", &HEADER::expires},
    {"If-Modified-Since", &HEADER::if_modified_since},
    {"Last-Modified", &HEADER::last_modified},
    {"Range", &HEADER::range},
    {"Encapsulated", &HEADER::encapsulated},
};

// The credentials of one hop: a repeated line replaces the earlier one, and none of them is
// passed on as it came (the proxy decides what its next hop sees). A hop's challenges
// (Proxy-Authenticate) are all kept, joined like WWW-Authenticate: each line offers a scheme.
constexpr FieldLine kHopFieldLines[] = {
    {"Proxy-Authorization", &HEADER::proxy_authorization},
};

// List fields whose repeated lines make one list, as if written on one line (the one way lines
// may be combined without changing what they say): a body coded twice may say so on two lines,
// and Cache-Control directives split over lines all apply.
constexpr FieldLine kListLines[] = {
    {"Content-Encoding", &HEADER::content_encoding}, {"Accept-Encoding", &HEADER::accept_encoding},
    {"Cache-Control", &HEADER::cache_control},       {"Via", &HEADER::via},
    {"X-Forwarded-For", &HEADER::x_forwarded_for},
};

// Fields with a parse rule of their own (apply_line), named here so that a line listed in
// Connection empties them too.
constexpr FieldLine kOwnRuleLines[] = {
    {"WWW-Authenticate", &HEADER::www_authenticate},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate_value},
    {"Authorization", &HEADER::authorization},
    {"X-Cache", &HEADER::x_cache},
    {"Content-Type", &HEADER::content_type},
};

using FieldTable = std::span<const FieldLine>;

// Hop-by-hop lines that are dropped when the head is sent.
constexpr const char* kDroppedLines[] = {"TE", "Trailer", "Upgrade"};

// Content-Length: one or more comma-separated copies of one decimal number. Anything else
// (signs, blanks inside, differing copies, values beyond size_t) makes the message length
// unknowable, so the message is refused rather than guessed at.
bool parse_content_length(std::string_view value, size_t& out) {
  bool have = false;
  size_t result = 0;
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = field_trimmed(value.substr(0, comma));
    if (piece.empty()) return false;
    size_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      size_t digit = static_cast<size_t>(c - '0');
      if (n > (SIZE_MAX - digit) / 10) return false;
      n = n * 10 + digit;
    }
    if (have && n != result) return false;
    result = n;
    have = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  out = result;
  return true;
}

// Splits a Transfer-Encoding value into its codings, lower case, empty members skipped.
void split_codings(std::string_view value, std::vector<std::string>& codings) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string coding(field_trimmed(value.substr(0, comma)));
    if (!coding.empty()) {
      lower_in_place(coding);
      codings.push_back(std::move(coding));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool is_request(const HEADER* h) {
  return h->type != HEADER_RESPONSE;
}

// Logical header lines after the first line: line ends removed, folded continuation lines
// joined to their line with one blank (a request or response may still carry the old
// folding), the empty line ends the list. The lines are views of `text`, or of `folded` for a
// line that was joined. False when a line exceeds the line bound or holds a control byte.
bool collect_lines(std::string_view text, std::vector<std::string_view>& lines,
                   std::list<std::string>& folded, HeaderRefusal* refusal) {
  size_t skip = 0;
  first_line(text, &skip);
  std::string_view rest = text.substr(skip);
  while (!rest.empty()) {
    size_t next = 0;
    std::string_view line = first_line(rest, &next);
    rest.remove_prefix(next);
    if (line.size() > HEADER_LINE_MAX)
      return refuse(refusal, STATUS_HEADERS_TOO_LARGE,
                    "header line longer than " + std::to_string(HEADER_LINE_MAX) + " bytes");
    if (has_control_byte(line))
      return refuse(refusal, STATUS_BAD_REQUEST, "control byte in a header line");
    if (line.empty()) break;
    if (is_blank(line.front())) {
      // Whitespace right after the start line belongs to no field: it is consumed.
      if (lines.empty()) continue;
      std::string_view last = lines.back();
      while (!last.empty() && is_blank(last.back())) last.remove_suffix(1);
      std::string joined;
      joined.reserve(last.size() + 1 + line.size());
      joined.append(last).append(1, ' ').append(field_trimmed(line));
      if (joined.size() > HEADER_LINE_MAX)
        return refuse(refusal, STATUS_HEADERS_TOO_LARGE,
                      "header line longer than " + std::to_string(HEADER_LINE_MAX) + " bytes");
      folded.push_back(std::move(joined));
      lines.back() = folded.back();
      continue;
    }
    lines.push_back(line);
  }
  return true;
}

// Parse state that only matters until every line has been seen.
struct LineParse {
  bool have_length = false;
  int host_lines = 0;
  std::vector<std::string> codings;  // of every Transfer-Encoding line, in order
  std::vector<HTTP_HEADER*> coding_lines;
  std::vector<std::string> connection_options;  // the field names listed in Connection
};

// Whether a repeated line of this name hands its field to the later line, the earlier one then
// going on as it came.
bool single_value_field(std::string_view name) {
  for (const FieldLine& line : kFieldLines)
    if (field_name_equals(name, line.name)) return true;
  return field_name_equals(name, "Authorization") || field_name_equals(name, "Content-Type");
}

// A repeated single-value line: the earlier lines of its name are copied through from now on,
// so the writer, which regenerates only the field, loses none of them.
void earlier_lines_copied(std::list<HTTP_HEADER>& lines, std::string_view name) {
  for (auto line = lines.begin(); line != std::prev(lines.end()); ++line)
    if (line->type == 0 && field_name_equals(line->name, name)) line->type = 1;
}

// The field a line of this name was parsed into, or null.
std::string* parsed_field(HEADER* h, std::string_view name) {
  for (FieldTable table : {FieldTable(kFieldLines), FieldTable(kHopFieldLines),
                           FieldTable(kListLines), FieldTable(kOwnRuleLines)}) {
    for (const FieldLine& line : table)
      if (field_name_equals(name, line.name)) return &(h->*line.field);
  }
  return nullptr;
}

// A field the sender listed in Connection is meant for the next hop only: its lines are
// dropped and its field emptied, so it is neither copied nor regenerated.
void connection_option_remove(HEADER* h, std::string_view name) {
  // How the body is framed and where the request goes are this proxy's own decisions, made
  // again for its next hop whatever the sender listed.
  for (const char* kept : {"Content-Length", "Transfer-Encoding", "Host"})
    if (field_name_equals(name, kept)) return;
  for (HTTP_HEADER& line : h->headers)
    if (field_name_equals(line.name, name)) line.type = 0;
  if (std::string* field = parsed_field(h, name)) field->clear();
  if (field_name_equals(name, "Content-Type")) h->content_type_base.reset();
}

// Applies one header line to the record; false when it makes the message unsafe.
bool apply_line(HEADER* h, LineParse& state, std::string_view name, std::string_view value,
                int& type, HeaderRefusal* refusal) {
  type = 0;
  if (field_name_equals(name, "Content-Length")) {
    size_t length = 0;
    if (!parse_content_length(value, length))
      return refuse(refusal, STATUS_BAD_REQUEST, "invalid Content-Length");
    if (state.have_length && length != h->content_length)
      return refuse(refusal, STATUS_BAD_REQUEST, "conflicting Content-Length values");
    state.have_length = true;
    h->content_length = length;
    h->flags |= HEADER_HAS_LENGTH;
    return true;
  }
  if (field_name_equals(name, "Transfer-Encoding")) {
    split_codings(value, state.codings);
    return true;  // the line's type is settled once every coding is known
  }
  if (field_name_equals(name, "Content-Type")) {
    h->content_type = value;
    h->content_type_base = std::string(value.substr(0, value.find(';')));
    return true;
  }
  if (field_name_equals(name, "Host")) state.host_lines++;
  for (const FieldLine& line : kListLines) {
    if (field_name_equals(name, line.name)) {
      std::string& field = h->*line.field;
      if (!field.empty()) field += ", ";
      field += value;
      return true;
    }
  }
  for (FieldTable table : {FieldTable(kFieldLines), FieldTable(kHopFieldLines)}) {
    for (const FieldLine& line : table) {
      if (field_name_equals(name, line.name)) {
        h->*line.field = value;
        return true;
      }
    }
  }
  if (field_name_equals(name, "WWW-Authenticate")) {
    if (!h->www_authenticate.empty()) h->www_authenticate += "\r\nWWW-Authenticate: ";
    h->www_authenticate += value;
    h->flags |= HEADER_CREDENTIALS;
    return true;
  }
  if (field_name_equals(name, "Proxy-Authenticate")) {
    if (!h->proxy_authenticate_value.empty())
      h->proxy_authenticate_value += "\r\nProxy-Authenticate: ";
    h->proxy_authenticate_value += value;
    return true;
  }
  if (field_name_equals(name, "X-Cache")) {
    if (h->x_cache.empty()) {
      h->x_cache = value;
    } else {
      type = 1;
    }
    return true;
  }
  if (field_name_equals(name, "Authorization")) {
    h->authorization = value;
    h->flags |= HEADER_CREDENTIALS;
    return true;
  }
  for (const char* dropped : kDroppedLines) {
    if (field_name_equals(name, dropped)) return true;
  }
  if (field_name_equals(name, "Keep-Alive")) {
    if (h->keepalive != 0) h->keepalive = 1;  // a close said elsewhere still holds
    return true;
  }
  const bool connection = field_name_equals(name, "Connection");
  if (connection || field_name_equals(name, "Proxy-Connection")) {
    int& field = connection ? h->keepalive : h->proxy_keepalive;
    std::string_view rest = value, option;
    while (field_list_next(rest, option)) {
      if (field_name_equals(option, "close")) {
        field = 0;  // whatever else the lines say, the sender closes
      } else if (field_name_equals(option, "keep-alive")) {
        if (field != 0) field = 1;
      } else if (connection) {
        state.connection_options.emplace_back(option);
      }
    }
    return true;
  }
  type = 1;
  return true;
}

// Transfer codings that have a name in HTTP; only chunked can be carried in a request.
bool known_coding(const std::string& coding) {
  for (const char* known : {"chunked", "compress", "deflate", "gzip", "x-compress", "x-gzip"}) {
    if (coding == known) return true;
  }
  return false;
}

// A request's body must end where both this proxy and the server think it ends: only the
// chunked coding alone frames it, and never together with a length.
bool request_framing_valid(const HEADER* h, const LineParse& state, HeaderRefusal* refusal) {
  // Refusing is the RFC's safe choice: no guess about which framing the client meant.
  if (h->flags & HEADER_HAS_LENGTH)
    return refuse(refusal, STATUS_BAD_REQUEST, "both Content-Length and Transfer-Encoding");
  const std::vector<std::string>& codings = state.codings;
  if (codings.empty()) return refuse(refusal, STATUS_BAD_REQUEST, "empty Transfer-Encoding");
  for (const std::string& coding : codings) {
    if (!known_coding(coding))
      return refuse(refusal, STATUS_NOT_IMPLEMENTED,
                    "transfer coding " + coding + " not implemented");
  }
  if (codings.back() != "chunked")
    return refuse(refusal, STATUS_BAD_REQUEST, "chunked is not the last coding");
  if (codings.size() > 1) {
    bool twice = std::count(codings.begin(), codings.end(), "chunked") > 1;
    if (twice) return refuse(refusal, STATUS_BAD_REQUEST, "chunked coding applied twice");
    return refuse(refusal, STATUS_NOT_IMPLEMENTED,
                  "transfer coding " + codings.front() + " not implemented");
  }
  return true;
}

// Settles the framing once all lines are known, as HTTP/1.1 demands against request
// smuggling: Transfer-Encoding wins over Content-Length, a request must use exactly the
// chunked coding and never both, and a message framed by Transfer-Encoding under HTTP/1.0 is
// not kept alive.
bool settle_framing(HEADER* h, LineParse& state, HeaderRefusal* refusal) {
  if (state.coding_lines.empty()) return true;
  bool only_chunked = state.codings.size() == 1 && state.codings[0] == "chunked";
  if (is_request(h)) {
    if (!request_framing_valid(h, state, refusal)) return false;
  } else if (h->flags & HEADER_HAS_LENGTH) {
    // The coding frames a response; the length is dropped (never forwarded), and the server
    // connection is not reused after a message that may have been crafted to desynchronise.
    h->flags &= ~HEADER_HAS_LENGTH;
    h->content_length = 0;
    h->keepalive = 0;
  }
  if (only_chunked) {
    h->chunked = 1;
  } else {
    // Another coding: the lines go through unchanged and the body ends with the connection.
    for (HTTP_HEADER* line : state.coding_lines) line->type = 1;
    h->keepalive = 0;
  }
  if (h->version < 2) {
    h->keepalive = 0;
    h->proxy_keepalive = 0;
  }
  return true;
}

}  // namespace

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

void lower_in_place(std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); i++)
    s[i] = static_cast<char>(tolower(static_cast<unsigned char>(s[i])));
}

std::string_view first_line(std::string_view text, size_t* next) {
  size_t eol = text.find('\n');
  size_t len = eol == std::string_view::npos ? text.size() : eol;
  if (next) *next = eol == std::string_view::npos ? len : len + 1;
  std::string_view line = text.substr(0, len);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool refuse(HeaderRefusal* refusal, int status, std::string reason) {
  if (refusal != nullptr && refusal->status == 0) {
    refusal->status = status;
    refusal->reason = std::move(reason);
  }
  return false;
}

bool has_control_byte(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

size_t head_end(std::string_view text) {
  bool after_lf = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\n') {
      if (after_lf) return i + 1;
      after_lf = true;
    } else if (c != '\r') {
      after_lf = false;
    }
  }
  return text.size();
}

void set_raw(HEADER* h, std::string_view text) {
  h->raw = text.substr(0, head_end(text));
}

bool method_safe(std::string_view method) {
  for (const char* safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND", "REPORT", "SEARCH"})
    if (field_name_equals(method, safe)) return true;
  return false;
}

bool header_transfer_coded(const HEADER* header) {
  for (const HTTP_HEADER& line : header->headers)
    if (line.type == 1 && field_name_equals(line.name, "Transfer-Encoding")) return true;
  return false;
}

bool header_declares_body(const HEADER* header) {
  return ((header->flags & HEADER_HAS_LENGTH) && header->content_length > 0) || header->chunked;
}

size_t header_length(const char* text, size_t max) {
  if (text == nullptr) return 0;
  return head_end(std::string_view(text, strnlen(text, max)));
}

bool detect_end_of_headers(const char* text, int len) {
  if (len <= 3) return false;
  char c1 = text[len - 1], c2 = text[len - 2], c3 = text[len - 3];
  if (c1 == '\n' && c2 == '\n') return true;
  auto end_byte = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return end_byte(c1) && end_byte(c2) && end_byte(c3);
}

int header_type(const char* text, unsigned len) {
  return len >= 5 && strncasecmp(text, "HTTP/", 5) == 0 ? 1 : 3;
}

int http_header_list_parse(HEADER* header, std::string_view text, HeaderRefusal* refusal) {
  // The line list is the thread's, kept from head to head.
  thread_local std::vector<std::string_view> lines;
  lines.clear();
  std::list<std::string> folded;  // allocates only when a line was folded
  if (!collect_lines(text, lines, folded, refusal)) return 0;
  const bool request = is_request(header);
  LineParse state;
  for (std::string_view line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      // In a request, a line that is no field at all may be read as one by the next peer.
      if (request)
        return refuse(refusal, STATUS_BAD_REQUEST, "header line without a name and colon");
      continue;
    }
    std::string_view name(line.data(), colon);
    if (!http_token(name)) {
      // "Name : value" is read differently by different peers: a request carrying one is
      // refused; a response has trailing blanks taken off the name and loses a line that is
      // still not a token.
      if (request) return refuse(refusal, STATUS_BAD_REQUEST, "invalid header name");
      while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
      if (!http_token(name)) continue;
    }
    std::string_view value = field_trimmed(line.substr(colon + 1));
    if (value.empty()) continue;
    int type = 1;
    if (!apply_line(header, state, name, value, type, refusal)) return 0;
    header_line_add(header->headers, type, name, value);
    if (type == 0 && single_value_field(name)) earlier_lines_copied(header->headers, name);
    if (field_name_equals(name, "Transfer-Encoding"))
      state.coding_lines.push_back(&header->headers.back());
  }
  for (const std::string& option : state.connection_options)
    connection_option_remove(header, option);
  if (request && state.host_lines > 1)
    return refuse(refusal, STATUS_BAD_REQUEST, "more than one Host line");
  return settle_framing(header, state, refusal) ? 1 : 0;
}
