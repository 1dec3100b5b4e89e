#include "http/header.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/field_list.h"
#include "base/filebuf.h"
#include "base/misc.h"
#include "base/url_canonical.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/stages.h"
#include "http/connection.h"
#include "net/socket.h"

namespace {

// Why a path that no rule can judge is refused.
constexpr const char* kHiddenDotSegment = "dot segment hidden behind an encoded slash";

// Written by a configuration load while workers read heads.
std::atomic<unsigned> max_head_size{HEADER_MAX_SIZE_DEFAULT};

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

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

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
    if (iequals(name, line.name)) return true;
  return iequals(name, "Authorization") || iequals(name, "Content-Type");
}

// A repeated single-value line: the earlier lines of its name are copied through from now on,
// so the writer, which regenerates only the field, loses none of them.
void earlier_lines_copied(std::list<HTTP_HEADER>& lines, std::string_view name) {
  for (auto line = lines.begin(); line != std::prev(lines.end()); ++line)
    if (line->type == 0 && iequals(line->name, name)) line->type = 1;
}

// The field a line of this name was parsed into, or null.
std::string* parsed_field(HEADER* h, std::string_view name) {
  for (FieldTable table : {FieldTable(kFieldLines), FieldTable(kHopFieldLines),
                           FieldTable(kListLines), FieldTable(kOwnRuleLines)}) {
    for (const FieldLine& line : table)
      if (iequals(name, line.name)) return &(h->*line.field);
  }
  return nullptr;
}

// A field the sender listed in Connection is meant for the next hop only: its lines are
// dropped and its field emptied, so it is neither copied nor regenerated.
void connection_option_remove(HEADER* h, std::string_view name) {
  // How the body is framed and where the request goes are this proxy's own decisions, made
  // again for its next hop whatever the sender listed.
  for (const char* kept : {"Content-Length", "Transfer-Encoding", "Host"})
    if (iequals(name, kept)) return;
  for (HTTP_HEADER& line : h->headers)
    if (iequals(line.name, name)) line.type = 0;
  if (std::string* field = parsed_field(h, name)) field->clear();
  if (iequals(name, "Content-Type")) h->content_type_base.reset();
}

// Applies one header line to the record; false when it makes the message unsafe.
bool apply_line(HEADER* h, LineParse& state, std::string_view name, std::string_view value,
                int& type, HeaderRefusal* refusal) {
  type = 0;
  if (iequals(name, "Content-Length")) {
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
  if (iequals(name, "Transfer-Encoding")) {
    split_codings(value, state.codings);
    return true;  // the line's type is settled once every coding is known
  }
  if (iequals(name, "Content-Type")) {
    h->content_type = value;
    h->content_type_base = std::string(value.substr(0, value.find(';')));
    return true;
  }
  if (iequals(name, "Host")) state.host_lines++;
  for (const FieldLine& line : kListLines) {
    if (iequals(name, line.name)) {
      std::string& field = h->*line.field;
      if (!field.empty()) field += ", ";
      field += value;
      return true;
    }
  }
  for (FieldTable table : {FieldTable(kFieldLines), FieldTable(kHopFieldLines)}) {
    for (const FieldLine& line : table) {
      if (iequals(name, line.name)) {
        h->*line.field = value;
        return true;
      }
    }
  }
  if (iequals(name, "WWW-Authenticate")) {
    if (!h->www_authenticate.empty()) h->www_authenticate += "\r\nWWW-Authenticate: ";
    h->www_authenticate += value;
    h->flags |= HEADER_CREDENTIALS;
    return true;
  }
  if (iequals(name, "X-Cache")) {
    if (h->x_cache.empty()) {
      h->x_cache = value;
    } else {
      type = 1;
    }
    return true;
  }
  if (iequals(name, "Authorization")) {
    h->authorization = value;
    h->flags |= HEADER_CREDENTIALS;
    return true;
  }
  for (const char* dropped : kDroppedLines) {
    if (iequals(name, dropped)) return true;
  }
  if (iequals(name, "Keep-Alive")) {
    if (h->keepalive != 0) h->keepalive = 1;  // a close said elsewhere still holds
    return true;
  }
  const bool connection = iequals(name, "Connection");
  if (connection || iequals(name, "Proxy-Connection")) {
    int& field = connection ? h->keepalive : h->proxy_keepalive;
    std::string_view rest = value, option;
    while (field_list_next(rest, option)) {
      if (iequals(option, "close")) {
        field = 0;  // whatever else the lines say, the sender closes
      } else if (iequals(option, "keep-alive")) {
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
  if (token.size() != 8 || !istarts_with(token, "HTTP/") || token[6] != '.') return -1;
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

// A request line that names no HTTP version (the HTTP/0.9 form, or a lone word) is all the
// head there is: no header lines will follow it.
bool versionless_request_line(std::string_view line) {
  return request_line_words(first_line(line)).count < 3;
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

void header_set_max_size(unsigned bytes) {
  max_head_size = std::max(bytes, 1024u);
}

unsigned header_get_max_size() {
  return max_head_size;
}

bool method_safe(std::string_view method) {
  for (const char* safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND", "REPORT", "SEARCH"})
    if (iequals(method, safe)) return true;
  return false;
}

bool header_transfer_coded(const HEADER* header) {
  for (const HTTP_HEADER& line : header->headers)
    if (line.type == 1 && iequals(line.name, "Transfer-Encoding")) return true;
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
    if (iequals(name, "Transfer-Encoding")) state.coding_lines.push_back(&header->headers.back());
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
  if (iequals(method, "CONNECT")) {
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
  h->version = iequals(version, "HTTP/1.1") ? 2 : 1;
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

// ---------------------------------------------------------------- reading

namespace {

bool blank_line(const char* line, int len) {
  for (int i = 0; i < len; i++) {
    if (line[i] != '\r' && line[i] != '\n') return false;
  }
  return true;
}

// After a read that delivered nothing: did the peer close, or did it just go quiet?
HeaderGetStatus quiet_or_closed(const Socket* sock) {
  if (sock->failed) return HEADER_GET_CLOSED;
  char byte;
  ssize_t n = recv(sock->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? HEADER_GET_CLOSED
                                                                      : HEADER_GET_TIMEOUT;
}

// Whether a head whose latest line has just been read is whole. A request line naming no HTTP
// version ends its head at once: nothing more will come, and waiting would leave the client
// without an answer.
bool head_complete(std::string_view head, bool first_line_only, int side) {
  if (side == 0 && first_line_only && versionless_request_line(head)) return true;
  return detect_end_of_headers(head.data(), static_cast<int>(head.size()));
}

struct HeadReader {
  CONNECTION_T* c;
  int side;
  int timeout;
  const char* name;
  // The bound this head is read under, even when a configuration load changes it meanwhile.
  unsigned bound;
  std::string head;
  long long last_line = monotonic_ms();

  // One line at a time, through the worker's scratch block, kept from head to head.
  static std::span<char> scratch_line(size_t size) {
    thread_local ScratchBlock line;
    return line.get(size);
  }

  Socket* reading() const { return side == 1 ? c->server.get() : c->client.get(); }
  Socket* other() const { return side == 1 ? c->client.get() : c->server.get(); }

  // Poll budget of this round in ms, or -2 when the idle time is used up.
  int poll_budget(int per_poll) const {
    if (reading()->in_len > 0) return 0;
    if (timeout < 1) return per_poll >= 1 ? per_poll * 1000 : -1;
    long long left = static_cast<long long>(timeout) * 1000 - (monotonic_ms() - last_line);
    if (left <= 0) return -2;
    long long wait = per_poll >= 1 ? std::min<long long>(left, per_poll * 1000LL) : left;
    return static_cast<int>(wait);
  }

  // Reads one line into the head. Returns HEADER_GET_OK to go on reading, or why to stop.
  HeaderGetStatus read_line(bool& complete) {
    Socket* sock = reading();
    sock->Blocking(false);
    size_t space = bound - std::min<size_t>(head.size(), bound);
    std::span<char> line = scratch_line(space + 1);
    errno = 0;
    int got = sock->GetLine(line.data(), static_cast<int>(space + 1), c->timeout,
                            static_cast<unsigned>(space));
    if (got < 0 && errno == EMSGSIZE) return HEADER_GET_TOO_LARGE;
    if (got <= 0) return got < 0 ? HEADER_GET_CLOSED : quiet_or_closed(sock);
    // Empty lines before a request line are what some clients send after a body; they are
    // skipped but do not count as progress, so a stream of them still runs into the time limit.
    if (head.empty() && blank_line(line.data(), got)) return HEADER_GET_OK;
    last_line = monotonic_ms();
    bool first = head.empty();
    head.append(line.data(), static_cast<size_t>(got));
    complete = head_complete(head, first, side);
    return HEADER_GET_OK;
  }

  // Input or hang-up on the other socket. Returns HEADER_GET_OK to go on reading.
  HeaderGetStatus other_event(short revents) {
    Socket* sock = other();
    if (revents & POLLIN) {
      errno = 0;
      if (sock->Read(nullptr, -1) > 0) return HEADER_GET_OK;
      if (errno != 0)
        putlog(LOG_ERROR | LOG_DEBUG, "%s:%d %s %s", "header_get", 934, name, strerror(errno));
    }
    if (side == 0) {
      // A left-over upstream socket closed: it is of no further use, and the client's request
      // is still wanted.
      c->server.reset();
      return HEADER_GET_OK;
    }
    c->keepalive = 0;
    c->server_keepalive = 0;
    c->client->failed = true;
    return HEADER_GET_OTHER_SIDE;
  }

  HeaderGetStatus run(int per_poll) {
    for (;;) {
      Socket* sock = reading();
      // Lines already read ahead need no wait: a head that arrived in one piece is taken
      // without a poll per line. The other side is looked at once the buffer runs dry.
      if (sock->in_len > 0) {
        bool complete = false;
        HeaderGetStatus status = read_line(complete);
        if (status != HEADER_GET_OK) return status;
        if (complete) return HEADER_GET_OK;
        continue;
      }
      Socket* peer = other();
      // Bytes the other side sends meanwhile (a pipelined request) are read ahead only up to
      // the head bound; beyond that they wait in the kernel rather than in our memory.
      bool watch = peer && !peer->failed && peer->fd >= 0 && peer->in_len < bound;
      sock->Blocking(true);
      if (watch) peer->Blocking(true);
      int wait = poll_budget(per_poll);
      if (wait == -2) {
        putlog(LOG_NETWORK, "%s:%d %s timedout: %d", "header_get", 857, name, timeout);
        return HEADER_GET_TIMEOUT;
      }
      pollfd fds[2] = {{sock->fd, POLLIN | POLLHUP, 0},
                       {watch ? peer->fd : -1, POLLIN | POLLHUP, 0}};
      int ready = poll(fds, watch ? 2 : 1, wait);
      if (ready < 0) {
        if (errno == EINTR || errno == EINPROGRESS) continue;
        if (sock->in_len == 0) {
          net_get_error(sock->fd, "header_get", 870);
          return HEADER_GET_CLOSED;
        }
      }
      if (sock->in_len > 0 || (ready > 0 && (fds[0].revents & POLLIN))) {
        // The poll has just seen the bytes: read them without a second wait. Whatever this
        // read cannot take (the peer closed, a TLS record not yet whole) the line read below
        // reports as before.
        if (sock->in_len == 0) {
          sock->Blocking(false);
          sock->Read(nullptr, -1);
        }
        bool complete = false;
        HeaderGetStatus status = read_line(complete);
        if (status != HEADER_GET_OK) return status;
        if (complete) return HEADER_GET_OK;
        continue;
      }
      if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        sock->failed = true;
        if (side == 0) c->keepalive = 0;
        return HEADER_GET_CLOSED;
      }
      if (watch && ready > 0 && fds[1].revents) {
        HeaderGetStatus status = other_event(fds[1].revents);
        if (status != HEADER_GET_OK) return status;
      }
    }
  }
};

}  // namespace

namespace {

std::string& spare_head_text() {
  thread_local std::string text;
  return text;
}

// A spare keeps what a usual head needs, not what the largest head allowed took.
constexpr size_t kSpareHeadTextMax = 16384;

}  // namespace

void header_text_recycle(std::string& text) {
  std::string& spare = spare_head_text();
  if (text.capacity() > spare.capacity() && text.capacity() <= kSpareHeadTextMax) spare.swap(text);
}

std::optional<std::string> header_get(CONNECTION_T* connection, int side, int timeout,
                                      HeaderGetStatus* status) {
  HeaderGetStatus result = HEADER_GET_CLOSED;
  std::optional<std::string> text;
  Socket* sock =
      connection ? (side == 1 ? connection->server.get() : connection->client.get()) : nullptr;
  if (sock != nullptr && sock->fd >= 0) {
    const HEADER* request = connection->header.get();
    const char* name = side == 0 ? (connection->ip.empty() ? "client" : connection->ip.c_str())
                       : request && !request->host.empty() ? request->host.c_str()
                                                           : "server";
    HeadReader reader{connection, side, timeout, name, max_head_size.load(), {}};
    // The thread's last head text lends its block; a head that arrived in one piece is taken
    // into one block.
    reader.head.swap(spare_head_text());
    reader.head.clear();
    reader.head.reserve(std::min(sock->in_len, reader.bound));
    int per_poll = timeout;
    if (side == 1 && request && (request->flags & HEADER_HAS_LENGTH))
      per_poll = connection->ctimeout;
    result = reader.run(per_poll);
    std::string& head = reader.head;
    if (result == HEADER_GET_TOO_LARGE) {
      putlog(LOG_WARNING | LOG_SECURITY, "%s: head larger than %u bytes refused", name,
             reader.bound);
      if (head.empty()) result = HEADER_GET_LINE_TOO_LARGE;
    }
    const bool too_large = result == HEADER_GET_TOO_LARGE || result == HEADER_GET_LINE_TOO_LARGE;
    // Only a whole head is a request; a response without a status line (HTTP/0.9) has no
    // head to wait for and is taken as far as it came.
    bool usable = result == HEADER_GET_OK ||
                  (side == 1 && !too_large && !head.empty() &&
                   header_type(head.data(), static_cast<unsigned>(head.size())) != 1);
    if (usable && !head.empty()) {
      text = std::move(head);
      result = HEADER_GET_OK;
    } else if (!head.empty() || too_large) {
      // The stream stopped in the middle of a head: whatever follows cannot be framed.
      if (side == 0) connection->keepalive = 0;
      if (side == 1) connection->server_keepalive = 0;
    }
  }
  if (status) *status = result;
  return text;
}

bool header_request_buffered(std::string_view bytes) {
  // The head is contiguous in the read-ahead once the line ends in front of it are skipped.
  size_t start = 0, pos = 0;
  while (pos < bytes.size()) {
    size_t eol = bytes.find('\n', pos);
    if (eol == std::string_view::npos) return false;
    bool first = pos == start;
    bool blank = blank_line(bytes.data() + pos, static_cast<int>(eol + 1 - pos));
    pos = eol + 1;
    if (first && blank) {
      start = pos;
      continue;
    }
    if (head_complete(bytes.substr(start, pos - start), first, 0)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- writing

namespace {

// A line for a field the head has (an empty field is one it does not have).
void add_field_line(Filebuf* buffer, const char* name, const std::string& value) {
  if (!value.empty()) buffer->Addf("%s: %s\r\n", name, value.c_str());
}

void add_line(Filebuf* buffer, const std::string& name, const std::string& value) {
  buffer->Add(name);
  buffer->Add(": ", 2);
  buffer->Add(value);
  buffer->Add("\r\n", 2);
}

// URL credentials for the request line to a parent proxy. Everything but the unreserved
// characters is percent-encoded: a '/', '?', '#' or '@' left as it is would end the credentials
// early and make the parent read a different host from the one this proxy checked.
std::string encode_userinfo(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char byte : text) {
    unsigned char c = static_cast<unsigned char>(byte);
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

void add_first_line(Filebuf* buffer, const HEADER* h, int kind) {
  const char* method = h->method.empty() ? "GET" : h->method.c_str();
  const char* file = h->file.empty() ? "/" : h->file.c_str();
  if (h->type == HEADER_RESPONSE) {
    buffer->Addf("HTTP/1.1 %d %s\r\n", h->code,
                 h->reason ? h->reason->c_str() : code_to_error(h->code));
  } else if (kind != 1) {
    buffer->Addf("%s %s HTTP/1.1\r\n", method, file);
  } else if (h->type == HEADER_CONNECT) {
    buffer->Addf("CONNECT %s:%d HTTP/1.1\r\n", h->host.c_str(), h->port);
  } else if (!h->username.empty() && !h->password.empty()) {
    buffer->Add(method);
    buffer->Addf(" %s://%s:%s@%s:%d", h->protocol.empty() ? "http" : h->protocol.c_str(),
                 encode_userinfo(h->username).c_str(), encode_userinfo(h->password).c_str(),
                 h->host.c_str(), h->port);
    buffer->Add(file);
    buffer->Add(" HTTP/1.1\r\n");
  } else {
    buffer->Add(method);
    buffer->Add(" ");
    buffer->Add(h->url.empty() ? "/" : h->url.c_str());
    buffer->Add(" HTTP/1.1\r\n");
  }
}

// Copies the generic lines, sending cookie lines through the cookie filter.
void add_generic_lines(Filebuf* buffer, const HEADER* h, CONNECTION_T* connection) {
  const std::list<HTTP_HEADER>& lines =
      (h->flags & HEADER_SEND_FILTERED) ? h->filtered : h->headers;
  bool response = h->type == HEADER_RESPONSE;
  for (const HTTP_HEADER& line : lines) {
    bool cookie = istarts_with(line.name, "Set-Cookie") || istarts_with(line.name, "Cookie");
    if (cookie && stage_registered(Stage::cookie_filter)) {
      std::string rebuilt;
      int verdict =
          stage_ask<Stage::cookie_filter>(1, connection, response ? 0 : 1, line.value, &rebuilt);
      if (verdict == 0) {
        const HEADER* request = connection ? connection->header.get() : nullptr;
        const char* host = request ? request->host.c_str() : "";
        putlog(LOG_COOKIEFILTER, response ? "blocked: incoming from %s" : "blocked: outgoing to %s",
               host);
        continue;
      }
      if (verdict == 2 && !rebuilt.empty()) {
        add_line(buffer, line.name, rebuilt);
        continue;
      }
    }
    if (line.type == 1) add_line(buffer, line.name, line.value);
  }
}

// Whether the length is what frames the body as sent. A body under a transfer coding this proxy
// passes on undone is framed by the close alone: a length beside the coding would give the
// recipient two framings to choose from.
bool framed_by_length(const HEADER* h) {
  return (h->flags & HEADER_HAS_LENGTH) && !header_transfer_coded(h);
}

void add_request_tail(Filebuf* buffer, const HEADER* h, const CONNECTION_T* connection) {
  add_field_line(buffer, "Cache-Control", h->cache_control);
  add_field_line(buffer, "Authorization", h->authorization);
  add_field_line(buffer, "If-Modified-Since", h->if_modified_since);
  add_field_line(buffer, "Referer", h->referer);
  add_field_line(buffer, "User-Agent", h->user_agent);
  add_field_line(buffer, "Range", h->range);
  add_field_line(buffer, "Accept-Encoding", h->accept_encoding);
  const char* host = h->host.c_str();
  if (h->type != HEADER_CONNECT && h->port == protocol_port(h->protocol.c_str())) {
    buffer->Addf("Host: %s\r\n", host);
  } else {
    buffer->Addf("Host: %s:%d\r\n", host, h->port);
  }
  bool keep = connection && connection->server_keepalive != 0;
  buffer->Addf("Connection: %s\r\n", keep ? "keep-alive" : "close");
  add_field_line(buffer, "X-Forwarded-For", h->x_forwarded_for);
  add_field_line(buffer, "Via", h->via);
  add_field_line(buffer, "Encapsulated", h->encapsulated);
  // Fields a request rarely has, passed on like any other when it does.
  add_field_line(buffer, "Expires", h->expires);
  add_field_line(buffer, "Last-Modified", h->last_modified);
  add_field_line(buffer, "Location", h->location);
  add_field_line(buffer, "WWW-Authenticate", h->www_authenticate);
  add_field_line(buffer, "Content-Encoding", h->content_encoding);
}

void add_response_tail(Filebuf* buffer, const HEADER* h, CONNECTION_T* connection) {
  add_field_line(buffer, "Cache-Control", h->cache_control);
  add_field_line(buffer, "Expires", h->expires);
  add_field_line(buffer, "Last-Modified", h->last_modified);
  add_field_line(buffer, "Location", h->location);
  add_field_line(buffer, "WWW-Authenticate", h->www_authenticate);
  add_field_line(buffer, "Proxy-Authenticate", h->proxy_authenticate_value);
  add_field_line(buffer, "Content-Encoding", h->content_encoding);
  // Fields a response rarely has, passed on like any other when it does.
  for (const auto& [name, field] : {std::pair{"Authorization", &HEADER::authorization},
                                    {"If-Modified-Since", &HEADER::if_modified_since},
                                    {"Referer", &HEADER::referer},
                                    {"User-Agent", &HEADER::user_agent},
                                    {"Range", &HEADER::range},
                                    {"Accept-Encoding", &HEADER::accept_encoding},
                                    {"Host", &HEADER::host_header},
                                    {"Via", &HEADER::via},
                                    {"X-Forwarded-For", &HEADER::x_forwarded_for},
                                    {"Encapsulated", &HEADER::encapsulated}})
    add_field_line(buffer, name, h->*field);
  // An interim answer announces the final one on the same connection: it says nothing of the
  // connection, and has no body whose framing could end it.
  if (h->code >= 100 && h->code < 200) return;
  int keepalive = 0;
  bool transparent = false;
  if (connection) {
    // Without a length or chunks the client can only see the end of the body by the close.
    if (!framed_by_length(h) && !h->chunked) connection->keepalive = 0;
    keepalive = connection->keepalive;
    const HEADER* request = connection->header.get();
    // A client whose request could not be read is answered with the standard line.
    transparent = request == nullptr || request->type == HEADER_ORIGIN ||
                  (request->flags & HEADER_ARRIVED_TRANSPARENT);
  }
  buffer->Addf("%s: %s\r\n", transparent ? "Connection" : "Proxy-Connection",
               keepalive != 0 ? "keep-alive" : "close");
  add_field_line(buffer, "X-Cache", h->x_cache);
  add_field_line(buffer, "Age", h->age);
  add_field_line(buffer, "Warning", h->warning);
  if (!h->www_authenticate.empty()) buffer->Add("Proxy-support: Session-Based-Authentication\r\n");
}

}  // namespace

void header_send_filebuf(Filebuf* buffer, HEADER* header, CONNECTION_T* connection, int kind) {
  if (buffer == nullptr || header == nullptr) return;
  add_first_line(buffer, header, kind);
  // A 304 confirms the copy the client holds, which may be one this proxy compressed.
  if (kind == 2 && connection != nullptr) etag_compressed_restore(header, connection->header.get());
  add_generic_lines(buffer, header, connection);
  add_field_line(buffer, "Content-Type", header->content_type);
  if (framed_by_length(header)) buffer->Addf("Content-Length: %zu\r\n", header->content_length);
  if (header->chunked) buffer->Add("Transfer-Encoding: chunked\r\n");
  switch (kind) {
    case 1: {
      buffer->Add("Proxy-Connection: keep-alive\r\n");
      // A parent gets the credentials configured for it, never the ones the client gave this
      // proxy.
      if (connection != nullptr)
        add_field_line(buffer, "Proxy-Authorization", connection->proxy_authorization);
      add_request_tail(buffer, header, connection);
      break;
    }
    case 0:
      add_request_tail(buffer, header, connection);
      break;
    case 2:
      add_response_tail(buffer, header, connection);
      break;
    default:
      break;
  }
  buffer->Add("\r\n", 2);
}

std::string header_redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string line(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (first) {
      // "user:password@" in front of the host of a request target.
      size_t scheme = line.find("://");
      size_t at = scheme == std::string::npos ? std::string::npos : line.find('@', scheme + 3);
      size_t colon = at == std::string::npos ? std::string::npos : line.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at && line.find_first_of("/ ", scheme + 3) > at)
        line.replace(colon + 1, at - colon - 1, "***");
    } else {
      size_t colon = line.find(':');
      std::string_view name(line.data(), colon == std::string::npos ? 0 : colon);
      if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")) {
        // The scheme stays readable; the credentials do not.
        size_t value = line.find_first_not_of(' ', colon + 1);
        size_t blank = value == std::string::npos ? std::string::npos : line.find(' ', value);
        size_t keep = blank == std::string::npos ? colon + 1 : blank;
        line = line.substr(0, keep) + " ***" + (line.back() == '\r' ? "\r" : "");
      }
    }
    first = false;
    out += line;
    if (eol != std::string_view::npos) out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------- edits

namespace {

// The short name a coding has in a compressed tag.
std::string_view coding_tag_suffix(std::string_view coding) {
  if (iequals(coding, "gzip")) return "-gz";
  if (iequals(coding, "deflate")) return "-df";
  return {};
}

// The opaque part of an entity tag (quotes included), or "" for text that is no tag.
std::string_view etag_opaque(std::string_view etag, bool* weak = nullptr) {
  etag = trim_blanks(etag);
  const bool is_weak = istarts_with(etag, "W/");
  if (is_weak) etag.remove_prefix(2);
  if (weak != nullptr) *weak = is_weak;
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"' ||
      etag.substr(1, etag.size() - 2).find('"') != std::string_view::npos)
    return {};
  return etag;
}

// The origin's opaque tag ("abc", quoted) a compressed tag (W/"abc-gz") was made from, or "".
std::string origin_opaque_tag(std::string_view member) {
  bool weak = false;
  std::string_view opaque = etag_opaque(member, &weak);
  if (!weak || opaque.empty()) return "";
  for (std::string_view suffix : {std::string_view("-gz"), std::string_view("-df")}) {
    std::string_view inner = opaque.substr(1, opaque.size() - 2);
    if (inner.size() > suffix.size() && inner.ends_with(suffix)) {
      inner.remove_suffix(suffix.size());
      return "\"" + std::string(inner) + "\"";
    }
  }
  return "";
}

HTTP_HEADER* line_named(std::list<HTTP_HEADER>& lines, std::string_view name) {
  for (HTTP_HEADER& line : lines)
    if (line.type == 1 && iequals(line.name, name)) return &line;
  return nullptr;
}

// The lines the writer sends: the header filter's, when it ran.
std::list<HTTP_HEADER>& sent_lines(HEADER* h) {
  return (h->flags & HEADER_SEND_FILTERED) ? h->filtered : h->headers;
}

}  // namespace

std::string etag_compressed(std::string_view etag, std::string_view coding) {
  std::string_view opaque = etag_opaque(etag);
  std::string_view suffix = coding_tag_suffix(coding);
  if (opaque.empty() || suffix.empty()) return "";
  opaque.remove_suffix(1);
  return "W/" + std::string(opaque) + std::string(suffix) + "\"";
}

void etag_compressed_unmap(HEADER* request) {
  if (request == nullptr) return;
  for (HTTP_HEADER& line : request->headers) {
    if (line.type != 1 || !iequals(line.name, "If-None-Match")) continue;
    std::string added;
    std::string_view rest = line.value, member;
    while (field_list_next(rest, member)) {
      const std::string origin = origin_opaque_tag(member);
      if (!origin.empty()) added.append(", ").append(origin);
    }
    line.value += added;
  }
}

void etag_compressed_restore(HEADER* response, const HEADER* request) {
  if (response == nullptr || request == nullptr || response->code != 304) return;
  HTTP_HEADER* etag = line_named(sent_lines(response), "ETag");
  if (etag == nullptr) return;
  const std::string_view origin = etag_opaque(etag->value);
  if (origin.empty()) return;
  for (const HTTP_HEADER& line : request->headers) {
    if (line.type != 1 || !iequals(line.name, "If-None-Match")) continue;
    std::string_view rest = line.value, member;
    while (field_list_next(rest, member)) {
      if (origin_opaque_tag(member) != origin) continue;
      etag->value = trim_blanks(member);
      vary_accept_encoding(response);
      return;
    }
  }
}

void vary_accept_encoding(HEADER* response) {
  if (response == nullptr) return;
  std::list<HTTP_HEADER>& lines = sent_lines(response);
  HTTP_HEADER* last = nullptr;
  for (HTTP_HEADER& line : lines) {
    if (line.type != 1 || !iequals(line.name, "Vary")) continue;
    std::string_view rest = line.value, member;
    while (field_list_next(rest, member))
      if (member == "*" || iequals(member, "Accept-Encoding")) return;
    last = &line;
  }
  if (last != nullptr) {
    last->value += ", Accept-Encoding";
  } else {
    header_line_add(lines, 1, "Vary", "Accept-Encoding");
  }
}

void via_header_update(CONNECTION_T* connection) {
  if (connection == nullptr || connection->header == nullptr) return;
  HEADER* h = connection->header.get();
  char buf[1024];
  const char* iface = connection->interface.c_str();
  if (!h->via.empty()) {
    snprintf(buf, sizeof buf, "%s, %s:%d (Quorvelin %s)", h->via.c_str(), iface, connection->port,
             VERSION_TEXT);
  } else {
    snprintf(buf, sizeof buf, "%s:%d (Quorvelin %s)", iface, connection->port, VERSION_TEXT);
  }
  h->via = buf;
}

void xcache_header_update(CONNECTION_T* connection, int miss) {
  if (connection == nullptr || connection->rheader == nullptr) return;
  std::string& value = connection->rheader->x_cache;
  if (!value.empty()) value += ", ";
  value.append(miss ? "MISS" : "HIT").append(" from Quorvelin ").append(VERSION_TEXT);
}

void conditional_header(HEADER* header, time_t modified) {
  if (header == nullptr) return;
  struct tm parts {};
  localtime_r(&modified, &parts);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", &parts);
  header->if_modified_since.assign(buf, n);
}

HEADER* auth_header(bool www, bool negotiate, const char* realm) {
  HEADER* h = header_new();
  h->type = HEADER_RESPONSE;
  h->version = 2;
  h->code = www ? STATUS_UNAUTHORIZED : STATUS_PROXY_AUTH_REQUIRED;
  h->content_length = 0;
  h->flags |= HEADER_HAS_LENGTH | HEADER_CREDENTIALS;
  std::string name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
  if (negotiate) {
    h->headers.push_back(HTTP_HEADER{1, name, "Negotiate"});
    h->headers.push_back(HTTP_HEADER{1, name, "NTLM"});
  }
  h->headers.push_back(
      HTTP_HEADER{1, name, std::string("Basic realm=\"") + (realm ? realm : "") + "\""});
  return h;
}

void header_variables(CONNECTION_T* connection, const std::string& prefix,
                      const std::list<HTTP_HEADER>& lines) {
  if (connection == nullptr) return;
  thread_local std::string key;
  for (const HTTP_HEADER& line : lines) {
    key.assign(prefix).append("[");
    size_t name_start = key.size();
    key.append(line.name, 0, 1023);
    lower_in_place(key, name_start);
    key.append("]");
    variable_set(connection, key, line.value);
  }
}

// ------------------------------------------------------------ reason phrases --

const char* code_to_error(int code) {
  switch (code) {
    // The proxy's own texts for the codes it has always answered with.
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Document Moved";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 500:
      return "Internal Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Service Temporarily Unavailable";
    case 503:
      return "Connection Failed";
    case 530:
      return "Login incorrect";
    // Every other registered code with its standard phrase.
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 303:
      return "See Other";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 402:
      return "Payment Required";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "Unknown";
  }
}
