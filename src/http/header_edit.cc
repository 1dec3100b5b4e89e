// The small edits the pipeline makes to heads: compressed bodies' validators, Vary, Via,
// X-Cache, conditional requests, challenges and the template variables a head fills.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <list>
#include <string_view>

#include "base/clock.h"
#include "base/field_list.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

// The short name a coding has in a compressed tag.
std::string_view coding_tag_suffix(std::string_view coding) {
  // A coding without a short name gives "", which makes etag_compressed return "" for it.
  if (field_name_equals(coding, "gzip")) return "-gz";
  if (field_name_equals(coding, "deflate")) return "-df";
  return {};
}

// The opaque part of an entity tag (quotes included), or "" for text that is no tag.
std::string_view etag_opaque(std::string_view etag, bool* weak = nullptr) {
  // Quotes are kept in the result, and a tag with a quote inside its opaque part, such as "a"b",
  // gives "".
  etag = field_trimmed(etag);
  const bool is_weak = field_name_starts_with(etag, "W/");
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
  // Only a weak tag can be one this proxy made; W/"abc-gz" has inner abc-gz, loses -gz and gives
  // "abc". The inner part must be longer than the suffix, so W/"-gz" gives "" rather than an empty
  // tag.
  for (std::string_view suffix : {std::string_view("-gz"), std::string_view("-df")}) {
    std::string_view inner = opaque.substr(1, opaque.size() - 2);
    if (inner.size() > suffix.size() && inner.ends_with(suffix)) {
      inner.remove_suffix(suffix.size());
      return "\"" + std::string(inner) + "\"";
    }
  }
  return "";
}

// Only lines of type 1 are looked at, and the first one of the name wins.
HTTP_HEADER* line_named(std::list<HTTP_HEADER>& lines, std::string_view name) {
  for (HTTP_HEADER& line : lines)
    if (line.type == 1 && field_name_equals(line.name, name)) return &line;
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
  // Drops the closing quote so the suffix goes inside it: "abc" or W/"abc" with gzip becomes
  // W/"abc-gz".
  opaque.remove_suffix(1);
  return "W/" + std::string(opaque) + std::string(suffix) + "\"";
}

void etag_compressed_unmap(HEADER* request) {
  if (request == nullptr) return;
  // Members are only ever added: If-None-Match: W/"abc-gz" becomes W/"abc-gz", "abc", so a copy
  // the client holds in either form still matches. Members that map to nothing add nothing.
  for (HTTP_HEADER& line : request->headers) {
    if (line.type != 1 || !field_name_equals(line.name, "If-None-Match")) continue;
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
  // Only a 304 carries the origin's tag back; other statuses are left as they are.
  if (response == nullptr || request == nullptr || response->code != 304) return;
  HTTP_HEADER* etag = line_named(sent_lines(response), "ETag");
  if (etag == nullptr) return;
  const std::string_view origin = etag_opaque(etag->value);
  if (origin.empty()) return;
  for (const HTTP_HEADER& line : request->headers) {
    if (line.type != 1 || !field_name_equals(line.name, "If-None-Match")) continue;
    std::string_view rest = line.value, member;
    while (field_list_next(rest, member)) {
      // The response's tag, weak prefix stripped, must equal what the member maps back to: an ETag
      // of "abc" matches W/"abc-gz", and the ETag then becomes W/"abc-gz".
      if (origin_opaque_tag(member) != origin) continue;
      etag->value = field_trimmed(member);
      vary_accept_encoding(response);
      // The first matching member ends the search, so Vary is touched at most once.
      return;
    }
  }
}

void vary_accept_encoding(HEADER* response) {
  if (response == nullptr) return;
  std::list<HTTP_HEADER>& lines = sent_lines(response);
  HTTP_HEADER* last = nullptr;
  // Every Vary line is checked before anything is added, since Accept-Encoding or "*" may sit on
  // any of them; only the last Vary line is remembered for appending.
  for (HTTP_HEADER& line : lines) {
    if (line.type != 1 || !field_name_equals(line.name, "Vary")) continue;
    std::string_view rest = line.value, member;
    while (field_list_next(rest, member))
      if (member == "*" || field_name_equals(member, "Accept-Encoding")) return;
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
  // A longer chain than the buffer holds is cut short by snprintf rather than overflowing.
  char buf[1024];
  const char* iface = connection->interface.c_str();
  // This hop is appended after the hops already recorded, keeping the chain in order.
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
  // Each hop adds its own entry, for example "MISS from Quorvelin …, HIT from Quorvelin …".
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

// The challenge has a zero length marked as known, so its empty body is framed without a close.
// With negotiate, the Negotiate and NTLM lines come before Basic.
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
  // The key buffer belongs to the thread and is reused from line to line. For prefix "req" and a
  // line "Content-Type: x", the key is "req[content-type]". The name is cut to 1023 bytes and
  // lower-cased, so names that differ only in case fill the same key.
  thread_local std::string key;
  for (const HTTP_HEADER& line : lines) {
    key.assign(prefix).append("[");
    size_t name_start = key.size();
    key.append(line.name, 0, 1023);
    std::transform(key.begin() + static_cast<std::ptrdiff_t>(name_start), key.end(),
                   key.begin() + static_cast<std::ptrdiff_t>(name_start),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    key.append("]");
    variable_set(connection, key, line.value);
  }
}
