#include "policy/redirect.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "base/c_string.h"
#include "base/regexp.h"
#include "base/url.h"
#include "base/url_canonical.h"
#include "base/url_coding.h"
#include "config/field_table.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/transfer.h"
#include "http/url_commands.h"

RedirectSection* redirect_section = nullptr;

namespace {

constexpr int kStatusFound = 302;

constexpr int kSubOptions = REGSUB_CASELESS | REGSUB_MULTILINE | REGSUB_DOTALL | REGSUB_EXTENDED;

const FieldTable<RedirectSection::Rules> kGlobalFields{
    {"enabled", Field::BOOL, &RedirectSection::Rules::enabled},
};

const FieldTable<Redirect> kRuleFields{
    {"enabled", Field::BOOL, &Redirect::enabled},
    {"comment", Field::STRING, &Redirect::comment},
    {"groups", Field::STRING_LIST, &Redirect::groups},
    {"profiles", Field::STRING_LIST, &Redirect::profiles},
    {"from", Field::STRING, &Redirect::from},
    {"to", Field::STRING, &Redirect::to},
    {"port", Field::INT, &Redirect::port},
    {"send_redirect", Field::BOOL, &Redirect::send_redirect},
    {"encoding", Field::STRING_SELECT_MANY, &Redirect::encoding},
    {"applies", Field::STRING_SELECT_ONE, &Redirect::applies},
};

// The longest result taken: what a request line or a head line could carry anyway.
constexpr size_t kResultMax = HEADER_TARGET_MAX;

// Where "scheme://" ends in `text` (the position of ":"), or npos when the text does not start
// with a scheme. A "://" further on (in a query) does not make the text an absolute URL.
size_t scheme_end(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::string_view::npos;
  size_t i = 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  return text.substr(i, 3) == "://" ? i : std::string_view::npos;
}

// Where the path of a result starts, or npos when it has none.
size_t path_start(std::string_view text) {
  const size_t scheme = scheme_end(text);
  return text.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
}

bool unsafe_byte(unsigned char c) {
  return c <= 0x20 || c == 0x7f;
}

std::string percent_encoded_unsafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!unsafe_byte(c)) {
      out.push_back(ch);
      continue;
    }
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", c);
    out += escape;
  }
  return out;
}

// "host[:port]" of a result; false for anything else.
bool authority_parse(std::string_view authority, RedirectTarget* target) {
  if (authority.find('@') != std::string_view::npos) return false;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    int port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return false;
    target->port = port;
    authority = authority.substr(0, colon);
  }
  return !authority.empty() && url_host_decode(authority, target->host);
}

// The URL commands of the request written back as a prefix ("xx--name[options]."), in the order
// the request carried them.
std::string url_commands_prefix(const CONNECTION_T* c) {
  std::string prefix;
  for (const std::string& name : url_command_names(c)) {
    const char* options = nullptr;
    if (!url_command_present(c, name.c_str(), &options)) continue;
    prefix += "xx--" + name;
    if (options != nullptr) prefix += std::string("[") + options + "]";
    prefix += ".";
  }
  return prefix;
}

// A result sent back to the client gets the request's URL commands in front of its host, so that
// they go on steering the next request.
std::string with_url_commands(const CONNECTION_T* c, const std::string& location) {
  if (location.empty() || location[0] == '/') return location;
  const std::string prefix = url_commands_prefix(c);
  if (prefix.empty()) return location;
  const size_t scheme = scheme_end(location);
  if (scheme == std::string::npos) return prefix + location;
  return location.substr(0, scheme + 3) + prefix + location.substr(scheme + 3);
}

// A request body the client is still sending is taken off the connection before the answer, or
// it would be read as the next request.
void drop_unread_request_body(CONNECTION_T* c) {
  HEADER* request = c->header.get();
  if (request == nullptr || !(request->flags & HEADER_BODY_PENDING)) return;
  http_transfer_discard(c, Side::request);
  if (request->flags & HEADER_BODY_PENDING) c->keepalive = 0;
}

void found_send(CONNECTION_T* c, const std::string& location) {
  drop_unread_request_body(c);
  HEADER* head = header_new();
  head->type = HEADER_RESPONSE;
  head->code = kStatusFound;
  head->content_length = 0;
  head->flags |= HEADER_HAS_LENGTH;
  head->location = location;
  header_send(head, c, Flow::to_client, 2);
  http_header_free(head);
  c->log.set_own_answer(CACHE_NONE, kStatusFound);
  c->log.size = 0;
}

struct MatchFree {
  void operator()(regmatch_sub_t* match) const { reg_sub_match_free(match); }
};

void unusable_log(const CONNECTION_T* c, const std::string& subject, const std::string& result) {
  putlog(LOG_ERROR | LOG_REDIRECT,
         "[IP:%s] redirect for %s gives no usable URL: %s, left as it was", client_ip(c),
         subject.c_str(), result.c_str());
}

// The request goes to the result instead. False (nothing changed) when the result is no target.
bool request_rewrite(CONNECTION_T* c, const Redirect& rule, const std::string& subject,
                     const std::string& result) {
  RedirectTarget target;
  if (!redirect_target_parse(result, &target)) return false;
  HEADER* h = c->header.get();
  if (!target.protocol.empty()) h->protocol = target.protocol;
  if (!target.host.empty()) h->host = target.host;
  // Another host is another lookup.
  c->address = RequestAddress{};
  if (target.port != -1) h->port = target.port;
  if (rule.port != -1) h->port = rule.port;
  if (target.port != -1 || rule.port != -1) h->flags &= ~HEADER_DEFAULT_PORT;
  h->file = target.path;
  header_file_canonical(h);  // canonical already: only the rule form follows
  if (h->host.empty()) {
    putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", client_ip(c), subject.c_str(),
           h->file.c_str());
    return true;
  }
  if (h->type == HEADER_ORIGIN) {
    putlog(LOG_WARNING | LOG_HEADER, "this was a HTTP request, it's now a proxy request");
    h->type = HEADER_ABSOLUTE;
    // Its client still expects the answer of a transparent request.
    h->flags |= HEADER_ARRIVED_TRANSPARENT;
  }
  header_complete(h);
  putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", client_ip(c), subject.c_str(),
         h->protocol.c_str(), h->host.c_str(), h->file.c_str());
  return true;
}

// The result a replacement without variables and groups gives, whatever the match.
bool replacement_is_literal(const std::string& to) {
  return to.find('@') == std::string::npos && reg_sub_highest_group(to.c_str()) < 0;
}

}  // namespace

// ---------------------------------------------------------------- results --

bool redirect_target_parse(std::string_view result, RedirectTarget* target) {
  *target = RedirectTarget();
  if (result.empty() || result.size() > kResultMax) return false;
  std::string_view rest = result;
  const size_t scheme = scheme_end(result);
  if (scheme != std::string_view::npos) {
    target->protocol = std::string(result.substr(0, scheme));
    for (char& ch : target->protocol)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    rest = result.substr(scheme + 3);
  }
  const size_t slash = rest.find('/');
  const bool path_only = scheme == std::string_view::npos && slash == 0;
  if (!path_only && !authority_parse(rest.substr(0, slash), target)) return false;
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  url_path_fix_into(percent_encoded_unsafe(path), target->path);
  if (target->path.empty()) target->path = "/";
  // The request goes on to the rules after the redirect, which judge it in its one form.
  url_path_canonical(target->path);
  std::string rule_form;
  return url_path_rule_form(target->path, rule_form);
}

std::string redirect_path_code(const std::string& result, unsigned encoding) {
  const size_t slash = path_start(result);
  if (slash == std::string::npos) return result;
  const std::string head = result.substr(0, slash + 1);
  const std::string tail = result.substr(slash + 1);
  if (encoding & REDIRECT_ENCODE_PATH) {
    unique_cstr encoded(url_encode(tail.c_str(), static_cast<unsigned>(tail.size())));
    return head + (encoded ? encoded.get() : "");
  }
  if (encoding & REDIRECT_DECODE_PATH) return head + url_decode_bytes(tail);
  return result;
}

std::string redirect_location_safe(std::string_view location) {
  return percent_encoded_unsafe(location);
}

bool redirect_location_usable(std::string_view location) {
  if (location.empty() || location.size() > kResultMax) return false;
  RedirectTarget target;
  return scheme_end(location) == std::string_view::npos || redirect_target_parse(location, &target);
}

// ---------------------------------------------------------------- Redirect --

Redirect::Redirect(const FieldVector& f) {
  kRuleFields.fill(*this, f);
  // An empty pattern would match everything; a rule without one never matches.
  if (!from.empty()) from_re.reset(reg_sub_compile(from.c_str(), kSubOptions));
}

bool Redirect::applies_to(Side side) const {
  if (applies == REDIRECT_APPLIES_BOTH) return true;
  return applies == (side == Side::response ? REDIRECT_APPLIES_LOCATION : REDIRECT_APPLIES_REQUEST);
}

// ---------------------------------------------------------------- RedirectSection --

RedirectSection::RedirectSection() : Section("redirect", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("redirect", kRuleFields);
}

void RedirectSection::update() {
  Rules rules;
  kGlobalFields.fill(rules, global_fields);
  // Disabled rules are kept: `enabled` is tested when the rules run.
  for (const Item& item : subsection_get("redirect")->items)
    rules.redirects.emplace_back(item.fields);
  rules_.publish(std::move(rules));
}

std::string RedirectSection::item_refusal(const Subsection&, const FieldVector& f) const {
  const Redirect rule(f);
  const std::string& from = rule.from;
  const std::string& to = rule.to;
  if (to.empty()) return "field to: an empty replacement gives no URL";
  const int port = rule.port;
  if (port != -1 && (port < 1 || port > 65535))
    return "field port: " + std::to_string(port) + " is no port; -1 keeps the request's port";
  if (!from.empty()) {
    if (!rule.from_re) return "field from: the regular expression does not compile";
    const int groups = reg_sub_group_count(rule.from_re.get());
    if (groups > REGSUB_GROUPS_MAX)
      return "field from: " + std::to_string(groups) + " capture groups, more than the " +
             std::to_string(REGSUB_GROUPS_MAX) + " a match can hold";
    const int wanted = reg_sub_highest_group(to.c_str());
    if (wanted > groups)
      return "field to: refers to group $" + std::to_string(wanted) + ", but from captures " +
             (groups == 0 ? std::string("none") : "only " + std::to_string(groups));
  }
  if (!replacement_is_literal(to)) return "";
  RegVariables none;
  const std::string result =
      redirect_path_code(reg_sub_parse(nullptr, to.c_str(), none), rule.encoding);
  if (result.empty()) return "field to: \"" + to + "\" gives an empty URL";
  const bool send = rule.send_redirect;
  const int applies = rule.applies;
  const bool as_location = send || applies != REDIRECT_APPLIES_REQUEST;
  const bool as_request = !send && applies != REDIRECT_APPLIES_LOCATION;
  RedirectTarget target;
  const std::string location = redirect_location_safe(result);
  const bool absolute = location[0] == '/' || scheme_end(location) != std::string::npos;
  if (as_location && !(absolute && redirect_location_usable(location)))
    return "field to: \"" + result + "\" is neither an absolute URL nor an absolute path";
  if (as_request && !redirect_target_parse(result, &target))
    return "field to: \"" + result + "\" names no place a request can be sent to";
  return "";
}

int RedirectSection::redirect_do(CONNECTION_T* c, Side side) {
  if (c == nullptr || (c->bypass & BYPASS_REDIRECT)) return 0;
  const bool response = side == Side::response;
  HEADER* request = c->header.get();
  HEADER* answer = c->rheader.get();
  if (request == nullptr || (response && (answer == nullptr || answer->location.empty()))) return 0;
  const Rules& rules = rules_.current(*this);
  if (!rules.enabled) return 0;

  // The subject is never cut: a cut URL would send the client somewhere else. Its length is
  // bounded by the head it comes from.
  std::string subject;
  if (response)
    subject = answer->location;
  else if (!request->host.empty())
    subject = request->protocol + "://" + request->host + header_rule_file(*request);
  else
    subject = header_rule_file(*request);
  std::string decoded;
  bool decoded_made = false;

  for (const Redirect& rule : rules.redirects) {
    if (!rule.enabled || !group_find(c->groups, rule.groups) ||
        !profile_find(c->profiles, rule.profiles) || !rule.from_re || !rule.applies_to(side))
      continue;
    if ((rule.encoding & REDIRECT_DECODE_SUBJECT) && !decoded_made) {
      decoded = url_decode_bytes(subject);
      decoded_made = true;
    }
    const std::string& text = (rule.encoding & REDIRECT_DECODE_SUBJECT) ? decoded : subject;
    std::unique_ptr<regmatch_sub_t, MatchFree> match(
        reg_sub_exec(rule.from_re.get(), text.c_str()));
    if (!match) continue;
    const std::string result = redirect_path_code(
        reg_sub_parse(match.get(), rule.to.c_str(), c->variables), rule.encoding);

    if (response) {
      const std::string location = redirect_location_safe(result);
      if (!redirect_location_usable(location)) {
        unusable_log(c, subject, result);
        return 0;
      }
      putlog(LOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", client_ip(c), subject.c_str(),
             location.c_str());
      answer->location = location;
      return 0;
    }
    if (rule.send_redirect) {
      if (!redirect_location_usable(redirect_location_safe(result))) {
        unusable_log(c, subject, result);
        return 0;
      }
      // The commands come from the request too: they go in before the bytes are made safe.
      const std::string location = redirect_location_safe(with_url_commands(c, result));
      putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", client_ip(c),
             subject.c_str(), location.c_str());
      found_send(c, location);
      return 1;
    }
    if (!request_rewrite(c, rule, subject, result)) unusable_log(c, subject, result);
    return 0;
  }
  return 0;
}
