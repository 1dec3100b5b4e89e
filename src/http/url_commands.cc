#include "http/url_commands.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_string.h"
#include "base/url.h"
#include "base/url_coding.h"
#include "config/values.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/transfer.h"

namespace {

constexpr std::string_view kMark = "xx--";

// One element without its final '.': "xx--name" or "xx--name[options]".
url_command_t element_parse(std::string_view element) {
  std::string_view body = element.substr(kMark.size());
  url_command_t command;
  size_t open = body.find('[');
  command.name = body.substr(0, open);
  if (open == std::string_view::npos) return command;
  size_t close = body.find(']', open + 1);
  if (close != std::string_view::npos) command.options = body.substr(open + 1, close - open - 1);
  return command;
}

// Bytes a prefix keeps as they are: those of host names, and the ones the options of the known
// commands use ("bypass[+fk-m]").
bool prefix_safe(unsigned char c) {
  return isalnum(c) ||
         std::string_view("-_~[]+!*,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

void prefix_encode(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char byte : text) {
    auto c = static_cast<unsigned char>(byte);
    if (prefix_safe(c)) {
      out += byte;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

// A URL's escapes decoded, up to a decoded NUL, which would end the text for every C string
// reader. A '+' stays one: outside of form data it is no blank, and "bypass[+f]" must arrive
// as it was written.
std::string decoded_text(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '+') {
      escaped += "%2B";
    } else {
      escaped += c;
    }
  }
  std::string decoded = url_decode_bytes(escaped);
  decoded.resize(strnlen(decoded.c_str(), decoded.size()));
  return decoded;
}

// Cuts `text` to `max` bytes without leaving half of a "%xx" escape at its end.
void cut_between_escapes(std::string& text, size_t max) {
  if (text.size() <= max) return;
  text.resize(max);
  size_t percent = text.find('%', max >= 2 ? max - 2 : 0);
  if (percent != std::string::npos) text.resize(percent);
}

// Keeps the head's own list of lines in step with a field this unit rewrote, so that every
// reader of the lines (the template variables, the header filter) sees the same text.
void line_value_set(HEADER* h, const char* name, const std::string& value) {
  for (HTTP_HEADER& line : h->headers) {
    if (strcasecmp(line.name.c_str(), name) == 0) line.value = value;
  }
}

// The request's own commands, taken off where its kind of request carries them.
UrlCommandList request_commands_take(HEADER* h) {
  if (h->type == HEADER_ORIGIN) {
    if (!h->host_header.empty()) {
      UrlCommandList found = url_command_parse(h->host_header);
      if (!found.empty()) line_value_set(h, "Host", h->host_header);
      return found;
    }
    // Without a Host line the commands may stand in the first path segment; the whole segment
    // goes, whatever follows its last command.
    size_t second = h->file.find('/', 1);
    if (h->file.empty() || h->file[0] != '/' || second == std::string::npos) return {};
    std::string segment = decoded_text(std::string_view(h->file).substr(1, second - 1));
    UrlCommandList found = url_command_parse(segment);
    if (!found.empty()) {
      h->file.erase(0, second);
      // What is left was judged with the whole path and cannot be refused now; only the rule
      // form follows (a "//" the first segment held back may now lead the path).
      header_file_canonical(h);
    }
    return found;
  }
  UrlCommandList found = url_command_parse(h->host);
  if (!found.empty()) header_complete(h);
  // The commands are taken from the URL's host only; a copy of them in the Host line goes too,
  // so that no rule reading the lines sees a host the request is not for.
  if (!h->host_header.empty()) {
    if (!url_command_parse(h->host_header).empty()) line_value_set(h, "Host", h->host_header);
  }
  return found;
}

// The URL the request is redirected to so that it carries the Referer's commands: its own URL
// with the prefix in front of the host and the port written out. "" when the request names no
// usable host or the URL would be too long.
std::string redirect_target(const HEADER* h, const UrlCommandList& commands) {
  std::string host = h->host;
  int port = h->port;
  if (host.empty() && !host_line_parse(h->host_header, host, port)) return "";
  std::string target = h->protocol + "://" + url_command_create(commands) + host + ":" +
                       std::to_string(port) + (h->file.empty() ? "/" : h->file);
  return target.size() <= URL_COMMAND_TEXT_MAX ? target : "";
}

void redirect_send(CONNECTION_T* c, const std::string& location) {
  c->rheader.reset(header_new());
  HEADER* r = c->rheader.get();
  r->type = HEADER_RESPONSE;
  r->version = 2;
  r->code = 302;
  r->location = location;
  attached_response_send(c, nullptr);
}

// Commands in the Referer: the Referer loses them, and the request gets them unless it has its
// own. A GET that takes them is marked for the redirect that puts them into its own URL, which
// is answered only once the request has been admitted (referer_redirect).
void referer_commands_take(CONNECTION_T* c, UrlCommandList& own) {
  HEADER* h = c->header.get();
  if (h->referer.empty()) return;
  std::string_view referer = h->referer;
  size_t scheme_end = referer.find("://");
  if (scheme_end != std::string_view::npos) referer.remove_prefix(scheme_end + 3);
  std::string rest = decoded_text(referer);
  UrlCommandList inherited = url_command_parse(rest);
  if (inherited.empty()) return;

  unique_cstr encoded(url_encode(rest.c_str(), static_cast<unsigned>(rest.size())));
  h->referer = h->protocol + "://" + encoded.get();
  cut_between_escapes(h->referer, URL_COMMAND_TEXT_MAX);
  line_value_set(h, "Referer", h->referer);

  if (!own.empty()) return;
  bool has_host = !h->host.empty() || !h->host_header.empty();
  if (strcasecmp(h->method.c_str(), "GET") == 0 && has_host) c->flags |= CONN_REFERER_COMMANDS;
  own = std::move(inherited);
}

// What a target on the same site is relative to, from the request's path: nothing for a path
// of its own, the path for a new query, the path and query for a fragment, else the directory
// (up to and including the path's last '/', the query left out).
std::string_view same_site_base(std::string_view file, std::string_view location) {
  std::string_view path = file.substr(0, file.find('?'));
  if (location.starts_with("/")) return {};
  if (location.starts_with("?")) return path;
  if (location.starts_with("#")) return file;
  return path.substr(0, path.rfind('/') + 1);
}

// Length of the "scheme://" an absolute target starts with, 0 when it has none: a "://" later
// in a relative target (in its query) does not make it absolute.
size_t absolute_scheme_length(std::string_view location) {
  size_t i = 0;
  while (i < location.size() && (isalnum(static_cast<unsigned char>(location[i])) ||
                                 location[i] == '+' || location[i] == '-' || location[i] == '.'))
    ++i;
  bool scheme = i > 0 && isalpha(static_cast<unsigned char>(location[0]));
  return scheme && location.substr(i, 3) == "://" ? i + 3 : 0;
}

// An authority and what follows it, with the prefix put in front of the host (after any
// credentials).
std::string prefix_before_host(std::string_view rest, const std::string& prefix) {
  size_t authority_end = rest.find_first_of("/?#");
  size_t at = rest.substr(0, authority_end).rfind('@');
  size_t host_at = at == std::string_view::npos ? 0 : at + 1;
  std::string out(rest.substr(0, host_at));
  out += prefix;
  out += rest.substr(host_at);
  return out;
}

}  // namespace

UrlCommandList url_command_parse(std::string& text) {
  UrlCommandList found;
  std::string_view rest = text;
  size_t taken = 0;
  while (size_t length = url_command_element_length(rest.substr(taken))) {
    found.push_back(element_parse(rest.substr(taken, length - 1)));
    taken += length;
  }
  text.erase(0, taken);
  return found;
}

void url_command_extract(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  c->url_commands.clear();
  c->flags &= ~CONN_REFERER_COMMANDS;
  HEADER* h = c->header.get();
  if (h == nullptr) return;
  UrlCommandList own = request_commands_take(h);
  referer_commands_take(c, own);
  c->url_commands = std::move(own);
}

bool url_command_referer_redirect(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  if (!(c->flags & CONN_REFERER_COMMANDS) || c->url_commands.empty() || c->header == nullptr)
    return false;
  const std::string target = redirect_target(c->header.get(), c->url_commands);
  if (target.empty()) return false;
  redirect_send(c, target);
  c->log.set_own_answer(CACHE_NONE, 302);
  return true;
}

const url_command_t* url_command_find(const UrlCommandList& list, const char* name) {
  if (name == nullptr) return nullptr;
  size_t length = strlen(name);
  for (const url_command_t& command : list) {
    const std::string& have = command.name;
    if (have.size() == length && strncasecmp(have.data(), name, length) == 0) return &command;
  }
  return nullptr;
}

bool url_command_present(const CONNECTION_T* connection, const char* name, const char** options) {
  const url_command_t* command =
      connection != nullptr ? url_command_find(connection->url_commands, name) : nullptr;
  if (options != nullptr)
    *options = command != nullptr && command->options ? command->options->c_str() : nullptr;
  return command != nullptr;
}

StringList url_command_names(const CONNECTION_T* connection) {
  StringList names;
  if (connection == nullptr) return names;
  for (const url_command_t& command : connection->url_commands) names.push_back(command.name);
  return names;
}

std::string url_command_create(const UrlCommandList& list) {
  std::string prefix;
  std::string element;
  for (const url_command_t& command : list) {
    element.assign(kMark);
    prefix_encode(element, command.name);
    if (command.options) {
      element += '[';
      prefix_encode(element, *command.options);
      element += ']';
    }
    element += '.';
    if (prefix.size() + element.size() > URL_COMMAND_TEXT_MAX) break;
    prefix += element;
  }
  return prefix;
}

std::string url_command_add(const CONNECTION_T* connection, std::string_view location) {
  const HEADER* h = connection != nullptr ? connection->header.get() : nullptr;
  if (h == nullptr || h->host.empty()) return "";
  const std::string prefix = url_command_create(connection->url_commands);
  std::string out = h->protocol + "://";
  if (size_t scheme = absolute_scheme_length(location)) {
    out += prefix_before_host(location.substr(scheme), prefix);
  } else if (location.starts_with("//")) {
    out += prefix_before_host(location.substr(2), prefix);
  } else {
    out += prefix + h->host + ":" + std::to_string(h->port);
    out += same_site_base(h->file, location);
    out += location;
  }
  return out.size() <= URL_COMMAND_TEXT_MAX ? out : "";
}

void url_command_location_rewrite(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  if (c->rheader == nullptr || c->rheader->location.empty() || c->url_commands.empty()) return;
  std::string location = url_command_add(c, c->rheader->location);
  if (location.empty()) return;
  c->rheader->location = std::move(location);
  line_value_set(c->rheader.get(), "Location", c->rheader->location);
}

void url_command_log(const UrlCommandList& list) {
  for (const url_command_t& command : list) {
    if (command.options) {
      putlog(LOG_URLCOMMAND, "command: %s, options: %s", command.name.c_str(),
             command.options->c_str());
    } else {
      putlog(LOG_URLCOMMAND, "command: %s", command.name.c_str());
    }
  }
}
