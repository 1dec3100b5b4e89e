// Parsing a request's first line: the method, the request target in each of its forms (with
// its authority: credentials, URL commands, host and port) and the HTTP version; then the
// header lines (header_parse.cc) and what a whole request head must have.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/field_list.h"
#include "base/url.h"
#include "base/url_canonical.h"
#include "base/url_coding.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/header_parse_parts.h"

namespace {

// Why a path that no rule can judge is refused.
constexpr const char* kHiddenDotSegment = "dot segment hidden behind an encoded slash";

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

HEADER* request_failure(HEADER* h, HeaderRefusal* refusal, int status, std::string reason) {
  refuse(refusal, status, std::move(reason));
  putlog(LOG_ERROR | LOG_SECURITY, "malformatted request header");
  http_header_free(h);
  return nullptr;
}

}  // namespace

bool versionless_request_line(std::string_view line) {
  return request_line_words(first_line(line)).count < 3;
}

// Never cut: the URL is what a parent proxy is asked for and the cache key, and a cut one would
// name a different object.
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

std::string request_target_key(std::string_view url) {
  if (url.empty() || url.size() > HEADER_TARGET_MAX || url.front() == '/') return "";
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "";
  std::unique_ptr<HEADER, void (*)(HEADER*)> h(header_new(), http_header_free);
  h->type = HEADER_ABSOLUTE;
  if (!parse_target_url(h.get(), url, nullptr)) return "";
  return h->url;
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
