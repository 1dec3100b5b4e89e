// Writing a HEADER back as text: the first line for its recipient, every end-to-end line, the
// regenerated fields and the framing; and the redacted copy of a head the log is given.

#include <cctype>
#include <cstring>
#include <list>
#include <string_view>

#include "base/field_list.h"
#include "base/filebuf.h"
#include "base/url.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"

ExtensionPoint<int(CONNECTION_T*, Side side, const std::string& value, std::string* rebuilt)>
    cookie_line_filter;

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
    bool cookie = field_name_starts_with(line.name, "Set-Cookie") ||
                  field_name_starts_with(line.name, "Cookie");
    if (cookie && !cookie_line_filter.empty()) {
      std::string rebuilt;
      int verdict = cookie_line_filter.ask(1, connection, response ? Side::response : Side::request,
                                           line.value, &rebuilt);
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

namespace {

// Whether the rest of `line` from `from` is one token68 (RFC 7235: the Base64 form of a scheme's
// message) and not a list of parameters.
bool is_token68(const std::string& line, size_t from) {
  size_t end = line.size();
  while (end > from && (line[end - 1] == '\r' || line[end - 1] == ' ')) --end;
  while (end > from && line[end - 1] == '=') --end;
  if (end == from) return false;
  for (size_t i = from; i < end; ++i) {
    const unsigned char ch = static_cast<unsigned char>(line[i]);
    if (!std::isalnum(ch) && std::strchr("-._~+/", ch) == nullptr) return false;
  }
  return true;
}

}  // namespace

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
      const bool credentials = field_name_equals(name, "Authorization") ||
                               field_name_equals(name, "Proxy-Authorization");
      const bool challenge = field_name_equals(name, "WWW-Authenticate") ||
                             field_name_equals(name, "Proxy-Authenticate");
      if (credentials || challenge) {
        // The scheme stays readable; the credentials do not. A challenge keeps its readable
        // parameters (a realm, a list of schemes): only a token (an NTLM or Kerberos message)
        // is hidden, since a logged one could be replayed or cracked.
        size_t value = line.find_first_not_of(' ', colon + 1);
        size_t blank = value == std::string::npos ? std::string::npos : line.find(' ', value);
        size_t keep = blank == std::string::npos ? colon + 1 : blank;
        if (credentials || (blank != std::string::npos && is_token68(line, blank + 1)))
          line = line.substr(0, keep) + " ***" + (line.back() == '\r' ? "\r" : "");
      }
    }
    first = false;
    out += line;
    if (eol != std::string_view::npos) out += '\n';
  }
  return out;
}
