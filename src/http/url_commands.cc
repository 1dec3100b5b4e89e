#include "http/url_commands.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>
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
#include "http/proto_http.h"
#include "http/request.h"

namespace {

constexpr std::string_view kMark = "xx--";

// One element without its final '.': "xx--name" or "xx--name[options]".
std::unique_ptr<url_command_t> element_parse(std::string_view element) {
  std::string_view body = element.substr(kMark.size());
  auto command = std::make_unique<url_command_t>();
  size_t open = body.find('[');
  command->name = body.substr(0, open);
  if (open == std::string_view::npos) return command;
  size_t close = body.find(']', open + 1);
  if (close != std::string_view::npos) command->options = body.substr(open + 1, close - open - 1);
  return command;
}

// The array form the connection record holds (its release is url_command_free).
url_command_t** list_make(std::vector<std::unique_ptr<url_command_t>>& commands) {
  auto* list = new url_command_t*[commands.size() + 1];
  for (size_t i = 0; i < commands.size(); ++i) list[i] = commands[i].release();
  list[commands.size()] = nullptr;
  return list;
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
url_command_t** request_commands_take(HEADER* h) {
  if (h->type == HEADER_ORIGIN) {
    if (!h->host_header.empty()) {
      url_command_t** found = url_command_parse(h->host_header);
      if (found != nullptr) line_value_set(h, "Host", h->host_header);
      return found;
    }
    // Without a Host line the commands may stand in the first path segment; the whole segment
    // goes, whatever follows its last command.
    size_t second = h->file.find('/', 1);
    if (h->file.empty() || h->file[0] != '/' || second == std::string::npos) return nullptr;
    std::string segment = decoded_text(std::string_view(h->file).substr(1, second - 1));
    url_command_t** found = url_command_parse(segment);
    if (found != nullptr) {
      h->file.erase(0, second);
      // What is left was judged with the whole path and cannot be refused now; only the rule
      // form follows (a "//" the first segment held back may now lead the path).
      header_file_canonical(h);
    }
    return found;
  }
  url_command_t** found = url_command_parse(h->host);
  if (found != nullptr) header_complete(h);
  // The commands are taken from the URL's host only; a copy of them in the Host line goes too,
  // so that no rule reading the lines sees a host the request is not for.
  if (!h->host_header.empty()) {
    url_command_t** copied = url_command_parse(h->host_header);
    if (copied != nullptr) line_value_set(h, "Host", h->host_header);
    url_command_free(copied);
  }
  return found;
}

// The URL the request is redirected to so that it carries the Referer's commands: its own URL
// with the prefix in front of the host and the port written out. "" when the request names no
// usable host or the URL would be too long.
std::string redirect_target(const HEADER* h, url_command_t* const* commands) {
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
void referer_commands_take(CONNECTION_T* c, url_command_t**& own) {
  HEADER* h = c->header.get();
  if (h->referer.empty()) return;
  std::string_view referer = h->referer;
  size_t scheme_end = referer.find("://");
  if (scheme_end != std::string_view::npos) referer.remove_prefix(scheme_end + 3);
  std::string rest = decoded_text(referer);
  url_command_t** inherited = url_command_parse(rest);
  if (inherited == nullptr) return;

  unique_cstr encoded(url_encode(rest.c_str(), static_cast<unsigned>(rest.size())));
  h->referer = h->protocol + "://" + encoded.get();
  cut_between_escapes(h->referer, URL_COMMAND_TEXT_MAX);
  line_value_set(h, "Referer", h->referer);

  if (own != nullptr) {
    url_command_free(inherited);
    return;
  }
  bool has_host = !h->host.empty() || !h->host_header.empty();
  if (strcasecmp(h->method.c_str(), "GET") == 0 && has_host) c->flags |= CONN_REFERER_COMMANDS;
  own = inherited;
}

// The redirect of an admitted GET whose commands came from its Referer. A target that cannot be
// built leaves the request to go on with the commands.
bool referer_redirect(CONNECTION_T* c) {
  if (!(c->flags & CONN_REFERER_COMMANDS) || c->url_commands == nullptr || c->header == nullptr)
    return false;
  const std::string target = redirect_target(c->header.get(), c->url_commands.get());
  if (target.empty()) return false;
  redirect_send(c, target);
  c->log.set_own_answer(CACHE_NONE, 302);
  return true;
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

// The stage forms of this unit's functions.

void log_stage(CONNECTION_T* c) {
  url_command_log(c->url_commands.get());
}

void location_stage(CONNECTION_T* c) {
  if (c->rheader == nullptr || c->rheader->location.empty() || c->url_commands == nullptr) return;
  std::string location = url_command_add(c, c->rheader->location);
  if (location.empty()) return;
  c->rheader->location = std::move(location);
  line_value_set(c->rheader.get(), "Location", c->rheader->location);
}

bool find_stage(const CONNECTION_T* c, const char* name, const char** options) {
  url_command_t* command = c != nullptr ? url_command_find(c->url_commands.get(), name) : nullptr;
  if (command == nullptr) return false;
  if (options != nullptr) *options = command->options ? command->options->c_str() : nullptr;
  return true;
}

StringList names_stage(const CONNECTION_T* c) {
  StringList names;
  if (c == nullptr || c->url_commands == nullptr) return names;
  for (url_command_t* const* p = c->url_commands.get(); *p != nullptr; ++p)
    names.push_back((*p)->name);
  return names;
}

}  // namespace

url_command_t** url_command_parse(std::string& text) {
  std::vector<std::unique_ptr<url_command_t>> found;
  std::string_view rest = text;
  size_t taken = 0;
  while (size_t length = url_command_element_length(rest.substr(taken))) {
    found.push_back(element_parse(rest.substr(taken, length - 1)));
    taken += length;
  }
  if (found.empty()) return nullptr;
  text.erase(0, taken);
  return list_make(found);
}

void url_command_extract(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  c->url_commands.reset();
  c->flags &= ~CONN_REFERER_COMMANDS;
  HEADER* h = c->header.get();
  if (h == nullptr) return;
  url_command_t** own = request_commands_take(h);
  referer_commands_take(c, own);
  c->url_commands.reset(own);
}

url_command_t* url_command_find(url_command_t* const* list, const char* name) {
  if (list == nullptr || name == nullptr) return nullptr;
  size_t length = strlen(name);
  for (; *list != nullptr; ++list) {
    const std::string& have = (*list)->name;
    if (have.size() == length && strncasecmp(have.data(), name, length) == 0) return *list;
  }
  return nullptr;
}

std::string url_command_create(url_command_t* const* list) {
  std::string prefix;
  if (list == nullptr) return prefix;
  std::string element;
  for (; *list != nullptr; ++list) {
    element.assign(kMark);
    prefix_encode(element, (*list)->name);
    if ((*list)->options) {
      element += '[';
      prefix_encode(element, *(*list)->options);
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
  const std::string prefix = url_command_create(connection->url_commands.get());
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

void url_command_log(url_command_t* const* list) {
  if (list == nullptr) return;
  for (; *list != nullptr; ++list) {
    const url_command_t* command = *list;
    if (command->options) {
      putlog(LOG_URLCOMMAND, "command: %s, options: %s", command->name.c_str(),
             command->options->c_str());
    } else {
      putlog(LOG_URLCOMMAND, "command: %s", command->name.c_str());
    }
  }
}

void url_command_free(url_command_t** list) {
  if (list == nullptr) return;
  for (url_command_t** p = list; *p != nullptr; ++p) delete *p;
  delete[] list;
}

void url_command_stages_add() {
  url_commands_take.add(url_command_extract);
  url_commands_referer.add(referer_redirect);
  url_commands_logged.add(log_stage);
  url_commands_location.add(location_stage);
  url_commands_lookup.add(find_stage);
  url_commands_listed.add(names_stage);
  url_commands_free.add(url_command_free);
}
