// Parsing request and response heads into a HEADER: the first line, the header lines and the
// framing they announce, with every refusal a sender is answered with.

#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <list>
#include <span>
#include <string_view>
#include <vector>

#include "base/field_list.h"
#include "base/url.h"
#include "base/url_canonical.h"
#include "base/url_coding.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

// Why a path that no rule can judge is refused.
constexpr const char* kHiddenDotSegment = "dot segment hidden behind an encoded slash";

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
// passed on as it came (the proxy decides what its next hop sees).
constexpr FieldLine kHopFieldLines[] = {
    {"Proxy-Authenticate", &HEADER::proxy_authenticate_value},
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
    {"Authorization", &HEADER::authorization},
    {"X-Cache", &HEADER::x_cache},
    {"Content-Type", &HEADER::content_type},
};

using FieldTable = std::span<const FieldLine>;

// Hop-by-hop lines that are dropped when the head is sent.
constexpr const char* kDroppedLines[] = {"TE", "Trailer", "Upgrade"};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

void lower_in_place(std::string& s, size_t from = 0) {
  for (size_t i = from; i < s.size(); i++)
    s[i] = static_cast<char>(tolower(static_cast<unsigned char>(s[i])));
}

// The first line of `text` without its line end (a line feed, after one carriage return), and
// where the next line starts.
std::string_view first_line(std::string_view text, size_t* next = nullptr) {
  size_t eol = text.find('\n');
  size_t len = eol == std::string_view::npos ? text.size() : eol;
  if (next) *next = eol == std::string_view::npos ? len : len + 1;
  std::string_view line = text.substr(0, len);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Records why a head is refused (the first reason found wins) and returns false.
bool refuse(HeaderRefusal* refusal, int status, std::string reason) {
  if (refusal != nullptr && refusal->status == 0) {
    refusal->status = status;
    refusal->reason = std::move(reason);
  }
  return false;
}

// A control byte in a line (NUL, a CR that ends no line, ...) is where peers disagree: one
// ends the line or the head there, the next reads on. Only HTAB belongs in a field.
bool has_control_byte(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Content-Length: one or more comma-separated copies of one decimal number. Anything else
// (signs, blanks inside, differing copies, values beyond size_t) makes the message length
// unknowable, so the message is refused rather than guessed at.
bool parse_content_length(std::string_view value, size_t& out) {
  bool have = false;
  size_t result = 0;
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = trim_blanks(value.substr(0, comma));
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
    std::string coding(trim_blanks(value.substr(0, comma)));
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
      joined.append(last).append(1, ' ').append(trim_blanks(line));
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

// URL scheme: a letter, then letters, digits, '+', '-' and '.'.
bool is_scheme(std::string_view s) {
  if (s.empty() || !isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "HTTP/" digit "." digit (the name in any case): 10 * major + minor, or -1 for a token that
// is no HTTP version at all.
int http_version_number(std::string_view token) {
  if (token.size() != 8 || !field_name_starts_with(token, "HTTP/") || token[6] != '.') return -1;
  if (!isdigit(static_cast<unsigned char>(token[5])) ||
      !isdigit(static_cast<unsigned char>(token[7])))
    return -1;
  return (token[5] - '0') * 10 + (token[7] - '0');
}

// The words of a request line (at most four are looked at: a fourth is already too many).
struct RequestWords {
  std::array<std::string_view, 4> word;
  size_t count = 0;
};

RequestWords request_line_words(std::string_view line) {
  RequestWords words;
  size_t pos = 0;
  while (words.count < words.word.size() && pos < line.size()) {
    while (pos < line.size() && is_blank(line[pos])) pos++;
    size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos])) pos++;
    if (pos > start) words.word[words.count++] = line.substr(start, pos - start);
  }
  return words;
}

// The URL commands written in front of a host name ("xx--raw.xx--template[x].host"), which the
// request handling takes off before anything reads the host. They may hold characters no host
// name does, so they are kept apart from the name the host checks apply to; they are taken as
// written (not decoded), so that no escape can move where one command ends and the host begins.
std::string_view command_prefix(std::string_view authority) {
  size_t length = 0;
  while (size_t element = url_command_element_length(authority.substr(length))) length += element;
  return authority.substr(0, length);
}

bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Splits the request target's authority into credentials, host and port.
bool parse_authority(HEADER* h, std::string_view authority, HeaderRefusal* refusal) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos && colon > 0 && colon + 1 < userinfo.size()) {
      std::string user = url_decode_bytes(userinfo.substr(0, colon));
      std::string pass = url_decode_bytes(userinfo.substr(colon + 1));
      // Cut at a decoded NUL, a credential would be someone else's.
      if (has_control_byte(user) || has_control_byte(pass)) return false;
      h->username = std::move(user);
      h->password = std::move(pass);
      h->flags |= HEADER_CREDENTIALS;
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view commands = command_prefix(authority);
  if (!is_printable_ascii(commands)) return false;
  authority.remove_prefix(commands.size());
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  size_t colon;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    colon = close + 1 < authority.size() && authority[close + 1] == ':' ? close + 1
                                                                        : std::string_view::npos;
    if (colon == std::string_view::npos && close + 1 != authority.size()) return false;
  } else {
    colon = authority.find(':');
    if (colon != std::string_view::npos) host = authority.substr(0, colon);
  }
  if (colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    has_port = !port.empty();
  }
  if (has_port) {
    if (port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
    h->port = n;
  } else {
    h->flags |= HEADER_DEFAULT_PORT;
    h->port = h->type == HEADER_CONNECT ? 443 : protocol_port(h->protocol.c_str());
  }
  // Rules, lookups, the log, the cache key and the server all see this one canonical text.
  std::string name;
  HostFault fault = HostFault::none;
  if (!url_host_decode(host, name, &fault))
    return refuse(refusal, STATUS_BAD_REQUEST,
                  "invalid request target: " + std::string(host_fault_text(fault)));
  h->host.assign(commands);
  lower_in_place(h->host);
  h->host += name;
  return true;
}

// Reads the request target of the absolute and CONNECT forms.
bool parse_target_url(HEADER* h, std::string_view target, HeaderRefusal* refusal) {
  std::string_view rest = target;
  if (h->type == HEADER_ABSOLUTE) {
    size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme(target.substr(0, colon));
    if (!is_scheme(scheme)) return false;
    lower_in_place(scheme);
    h->protocol = scheme;
    // The "//" after the colon is taken on trust, but it has to be there.
    if (target.size() < colon + 3) return false;
    rest = target.substr(colon + 3);
  } else {
    h->protocol = "connect";
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end == std::string_view::npos || rest[end] == '#') {
    h->file = "/";
  } else {
    std::string_view path = rest.substr(end);
    // The request target's path as the rest of the pipeline sees it, always from a '/'.
    if (path.front() == '/') {
      url_path_fix_into(path, h->file);
    } else {
      std::string rooted = "/";
      rooted += path;
      url_path_fix_into(rooted, h->file);
    }
  }
  if (!header_file_canonical(h)) return refuse(refusal, STATUS_BAD_REQUEST, kHiddenDotSegment);
  if (!parse_authority(h, authority, refusal)) return false;
  header_complete(h);
  return true;
}

// Bytes up to and including the empty line that ends the head (all of `text` without one).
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

HEADER* request_failure(HEADER* h, HeaderRefusal* refusal, int status, std::string reason) {
  refuse(refusal, status, std::move(reason));
  putlog(LOG_ERROR | LOG_SECURITY, "malformatted request header");
  http_header_free(h);
  return nullptr;
}

HEADER* response_failure(HEADER* h, std::string_view text, HeaderRefusal* refusal,
                         std::string reason) {
  refuse(refusal, STATUS_BAD_GATEWAY, std::move(reason));
  // Every refusal of a response is answered the same way, whatever a line check said.
  if (refusal != nullptr) refusal->status = STATUS_BAD_GATEWAY;
  std::string shown(text.substr(0, head_end(text)));
  putlog(LOG_ERROR | LOG_DEBUG, "malformatted server response:\n%s", shown.c_str());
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

bool versionless_request_line(std::string_view line) {
  return request_line_words(first_line(line)).count < 3;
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

// Never cut: the URL is what a parent proxy is asked for and the cache key, and a cut one would
// name a different object.
bool header_declares_body(const HEADER* header) {
  return ((header->flags & HEADER_HAS_LENGTH) && header->content_length > 0) || header->chunked;
}

void header_complete(HEADER* header) {
  char port[16];
  auto printed = std::to_chars(port, port + sizeof port, header->port);
  // Built in the head's own string, which keeps its block from request to request.
  header->url.assign(header->protocol)
      .append("://")
      .append(header->host)
      .append(":")
      .append(port, printed.ptr)
      .append(header->file.empty() ? "/" : header->file);
}

bool host_line_parse(std::string_view value, std::string& host, int& port, HostFault* fault) {
  port = 80;
  size_t colon = value.rfind(':');
  if (colon != std::string_view::npos && value.find(']', colon) == std::string_view::npos) {
    std::string_view digits = value.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    int n = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return false;
      n = n * 10 + (ch - '0');
    }
    if (n < 1 || n > 65535) return false;
    port = n;
    value = value.substr(0, colon);
  }
  return url_host_decode(value, host, fault);
}

bool header_file_canonical(HEADER* header) {
  url_path_canonical(header->file);
  return url_path_rule_form(header->file, header->rule_file);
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
    std::string_view value = trim_blanks(line.substr(colon + 1));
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

HEADER* http_header_parse_request(std::string_view text, HeaderRefusal* refusal) {
  HEADER* h = header_new();
  std::string_view line = first_line(text);
  if (line.size() > HEADER_LINE_MAX)
    return request_failure(
        h, refusal, STATUS_URI_TOO_LONG,
        "request line longer than " + std::to_string(HEADER_LINE_MAX) + " bytes");
  if (has_control_byte(line))
    return request_failure(h, refusal, STATUS_BAD_REQUEST, "control byte in the request line");
  RequestWords words = request_line_words(line);
  if (words.count != 3) {
    return request_failure(
        h, refusal, STATUS_BAD_REQUEST,
        words.count < 3 ? "request line without HTTP version" : "request line with extra words");
  }
  std::string_view method = words.word[0], target = words.word[1];
  int version = http_version_number(words.word[2]);
  if (version < 0) return request_failure(h, refusal, STATUS_BAD_REQUEST, "malformed HTTP version");
  if (version != 10 && version != 11)
    return request_failure(h, refusal, STATUS_VERSION_NOT_SUPPORTED,
                           "HTTP version " + std::string(words.word[2]) + " not supported");
  if (!http_token(method))
    return request_failure(h, refusal, STATUS_BAD_REQUEST, "method is not a token");
  // Any other method is carried as the client wrote it: what it means is the server's business.
  // Only one longer than every method in use is not, so that none is ever carried cut.
  if (method.size() > HEADER_METHOD_MAX)
    return request_failure(h, refusal, STATUS_NOT_IMPLEMENTED, "method not implemented");
  // A cut target would name a different resource.
  if (target.size() > HEADER_TARGET_MAX)
    return request_failure(
        h, refusal, STATUS_URI_TOO_LONG,
        "request target longer than " + std::to_string(HEADER_TARGET_MAX) + " bytes");
  if (field_name_equals(method, "CONNECT")) {
    h->type = HEADER_CONNECT;
  } else if (target.front() == '/') {
    h->type = HEADER_ORIGIN;
  } else {
    h->type = HEADER_ABSOLUTE;
  }
  h->version = version == 11 ? 2 : 1;
  if (h->version == 2) {
    if (h->type == HEADER_ORIGIN) {
      h->keepalive = 1;
    } else {
      h->proxy_keepalive = 1;
    }
  }
  if (h->type == HEADER_ORIGIN) {
    h->protocol = "http";
    url_path_fix_into(target, h->file);
    h->port = 80;
    if (!header_file_canonical(h))
      return request_failure(h, refusal, STATUS_BAD_REQUEST, kHiddenDotSegment);
  } else if (!parse_target_url(h, target, refusal)) {
    return request_failure(h, refusal, STATUS_BAD_REQUEST, "invalid request target");
  }
  h->method = method;
  if (!http_header_list_parse(h, text, refusal))
    return request_failure(h, refusal, STATUS_BAD_REQUEST, "invalid header lines");
  // Only the Host line says where a transparent HTTP/1.1 request goes.
  if (h->type == HEADER_ORIGIN && h->version == 2 && h->host_header.empty())
    return request_failure(h, refusal, STATUS_BAD_REQUEST, "HTTP/1.1 request without Host");
  if ((h->flags & HEADER_HAS_LENGTH) || h->chunked) h->flags |= HEADER_BODY_PENDING;
  etag_compressed_unmap(h);
  set_raw(h, text);
  return h;
}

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
