#include "policy/rewrite.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/filebuf.h"
#include "base/mime_type.h"
#include "config/field_table.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/request_admission.h"
#include "http/transfer.h"

RewriteSection* rewrite_section = nullptr;

namespace {

// Every rule's `from` is caseless, multi-line, dot-all and extended.
constexpr int kFromOptions = REGSUB_CASELESS | REGSUB_MULTILINE | REGSUB_DOTALL | REGSUB_EXTENDED;

const FieldTable<RewriteRules> kGlobalFields{
    {"enabled", Field::BOOL, &RewriteRules::enabled},
};

// The patterns are compiled here; item_refusal has refused those that do not compile.
const FieldTable<Rewrite> kRuleFields{
    {"enabled", Field::BOOL, &Rewrite::enabled},
    {"comment", Field::STRING, &Rewrite::comment},
    {"profiles", Field::STRING_LIST, &Rewrite::profiles},
    {"mime", Field::STRING, [](Rewrite& r, const Field& f) { r.mime = rule_pattern(f.text); }},
    {"from", Field::STRING,
     [](Rewrite& r, const Field& f) {
       r.from_text = f.text;
       r.from.reset(f.text.empty() ? nullptr : reg_sub_compile(f.text.c_str(), kFromOptions));
     }},
    {"to", Field::STRING, &Rewrite::to},
    {"applies_to", Field::STRING_SELECT_MANY, &Rewrite::applies_to},
};

const char* kind_name(int kind) {
  switch (kind) {
    case REWRITE_CLIENT_HEADER:
      return "client header";
    case REWRITE_SERVER_HEADER:
      return "server header";
    case REWRITE_BODY:
      return "body";
    default:
      return "post body";
  }
}

// The text a rule's `mime` is matched against: the response's Content-Type for its body (the
// empty text without one), the empty text for every other kind, so that a `mime` that cannot
// match the empty text keeps a rule to bodies. The type of a body whose response has not come
// yet (the buffering question asked for the request) is not known: nullopt, and a `mime` then
// excludes nothing.
std::optional<std::string_view> content_type_for(const CONNECTION_T* c, int kind) {
  if (kind != REWRITE_BODY) return std::string_view();
  if (c->rheader == nullptr) return std::nullopt;
  return c->rheader->content_type;
}

// Bodies a rule must leave as they are whatever it says: one still in a content coding (it
// could not be decoded, so a replacement would corrupt the coded bytes), and a part of a
// response (206), whose bytes must stay those of the ranges the client asked for.
bool body_untouchable(const CONNECTION_T* c, int kind) {
  if (kind == REWRITE_BODY) {
    const HEADER* r = c->rheader.get();
    return r != nullptr && (!r->content_encoding.empty() || r->code == 206);
  }
  if (kind == REWRITE_POST_BODY)
    return c->header != nullptr && !c->header->content_encoding.empty();
  return false;
}

// The most one rule may make of a text. A replacement longer than its match, put in at every
// match of a pattern that matches often (or matches nothing, between every two bytes), would
// make a text of any size from a page of the server's choosing.
size_t rewritten_max(const Filebuf& text) {
  const size_t size = static_cast<size_t>(text.size);
  return std::min(NET_BODY_HOLD_MAX, size * REWRITE_GROWTH_MAX + REWRITE_GROWTH_SLACK);
}

// A `mime` is matched against the Content-Type as sent and as a browser reads it: either
// reading makes the rule apply, so no list of types keeps a body from it.
bool applies(const Rewrite& rule, const CONNECTION_T* c, int kind,
             const std::optional<std::string_view>& content_type) {
  return rule.enabled && (rule.applies_to & static_cast<unsigned>(kind)) != 0 &&
         profile_find(c->profiles, rule.profiles) &&
         (rule.mime == nullptr || !content_type ||
          mime_pattern_matches(rule.mime.get(), *content_type, MimeReading::either));
}

// The text without the NUL a head is handed over with.
std::string_view head_text(const Filebuf& text) {
  std::string_view view = text.view();
  if (!view.empty() && view.back() == '\0') view.remove_suffix(1);
  return view;
}

// Whether the request is for the proxy's own web interface. While its head is being rewritten
// the request has no parsed head yet, so the text is read for it.
bool for_interface(CONNECTION_T* c, const Filebuf& text, int kind) {
  if (c->header != nullptr) return isthis_interface_request(c);
  if (kind != REWRITE_CLIENT_HEADER) return false;
  std::unique_ptr<HEADER> head(http_header_parse_request(head_text(text)));
  if (head == nullptr) return false;
  c->header = std::move(head);
  const bool interface = isthis_interface_request(c);
  c->header.reset();
  return interface;
}

void log_replaced(const CONNECTION_T* c, const Rewrite& rule, int count, const Filebuf& text,
                  int kind) {
  putlog(LOG_REWRITE, "[IP:%s] %s matched %d times in %s", client_ip(c), rule.from_text.c_str(),
         count, kind_name(kind));
  if (kind != REWRITE_CLIENT_HEADER && kind != REWRITE_SERVER_HEADER) return;
  const int level = LOG_DEBUG | LOG_HEADER;
  if (!putlog_wanted(level)) return;
  putlog(level, "[IP:%s] modified: %s headers:\n%s", client_ip(c),
         kind == REWRITE_CLIENT_HEADER ? "request" : "response",
         header_redact(head_text(text)).c_str());
}

}  // namespace

// ----------------------------------------------------------------- rules --

Rewrite::Rewrite(const FieldVector& f) {
  kRuleFields.fill(*this, f);
}

// --------------------------------------------------------- RewriteSection --

RewriteSection::RewriteSection() : Section("rewrite", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("rewrite", kRuleFields);
}

void RewriteSection::update() {
  RewriteRules set;
  kGlobalFields.fill(set, global_fields);
  // Disabled rules are kept: `enabled` is tested when the rules run.
  for (const Item& item : subsection_get("rewrite")->items) set.rules.emplace_back(item.fields);
  records_.publish(std::move(set));
}

std::string RewriteSection::item_refusal(const Subsection&, const FieldVector& fields) const {
  std::string bad_pattern = pattern_refusal(fields, {"mime"});
  if (!bad_pattern.empty()) return bad_pattern;
  const Field& from = field_named(fields, "from");
  if (from.text.empty()) return "";
  unique_regex_sub compiled(reg_sub_compile(from.text.c_str(), kFromOptions));
  if (compiled == nullptr)
    return "field " + from.name + ": does not compile as a regular expression";
  const int groups = reg_sub_group_count(compiled.get());
  if (groups > REGSUB_GROUPS_MAX)
    return "field " + from.name + ": has " + std::to_string(groups) + " groups, more than the " +
           std::to_string(REGSUB_GROUPS_MAX) + " a match keeps";
  const Field& to = field_named(fields, "to");
  const int highest = reg_sub_highest_group(to.text.c_str());
  if (highest > groups)
    return "field " + to.name + ": refers to group $" + std::to_string(highest) + " but " +
           from.name + " has " + std::to_string(groups);
  return "";
}

int RewriteSection::rewrite_do(CONNECTION_T* c, Filebuf* text, int kind) {
  if (c == nullptr || text == nullptr) return 0;
  const RewriteRules& set = records_.current(*this);
  if (!set.enabled || (c->bypass & BYPASS_REWRITE) || body_untouchable(c, kind)) return 0;
  const std::optional<std::string_view> content_type = content_type_for(c, kind);
  bool tried = false;
  for (const Rewrite& rule : set.rules) {
    if (rule.from == nullptr || !applies(rule, c, kind, content_type)) continue;
    // Asked once, and only when a rule would act: it may have to read a head.
    if (!tried && for_interface(c, *text, kind)) return 0;
    tried = true;
    const int count =
        reg_replace(text, rule.from.get(), rule.to.c_str(), c->variables, rewritten_max(*text));
    if (count > 0) log_replaced(c, rule, count, *text, kind);
    if (count < 0)
      putlog(LOG_REWRITE | LOG_WARNING,
             "[IP:%s] %s would make the %s larger than %zu bytes: left as it was", client_ip(c),
             rule.from_text.c_str(), kind_name(kind), rewritten_max(*text));
  }
  return tried ? 1 : 0;
}

int RewriteSection::check_match(CONNECTION_T* c, int kind) {
  if (c == nullptr) return 0;
  const RewriteRules& set = records_.current(*this);
  if (!set.enabled || (c->bypass & BYPASS_REWRITE)) return 0;
  // A part of a response is never rewritten, so it is not held for it either.
  if (kind == REWRITE_BODY && c->rheader != nullptr && c->rheader->code == 206) return 0;
  const std::optional<std::string_view> content_type = content_type_for(c, kind);
  const bool wanted = std::any_of(set.rules.begin(), set.rules.end(), [&](const Rewrite& rule) {
    return rule.from != nullptr && applies(rule, c, kind, content_type);
  });
  return wanted && !isthis_interface_request(c) ? 1 : 0;
}

// --------------------------------------------------------- the pipeline --

int rewrite_reqmod(CONNECTION_T* c, Filebuf* body) {
  if (rewrite_section != nullptr && body != nullptr && body->size > 0)
    rewrite_section->rewrite_do(c, body, REWRITE_POST_BODY);
  return 0;
}

int rewrite_respmod(CONNECTION_T* c, Filebuf* body) {
  if (rewrite_section != nullptr) rewrite_section->rewrite_do(c, body, REWRITE_BODY);
  return 1;
}

int rewrite_buffcheck(CONNECTION_T* c, Filebuf*) {
  return rewrite_section != nullptr ? rewrite_section->check_match(c, REWRITE_BODY) : 0;
}

int rewrite_reqheader(CONNECTION_T* c, Filebuf* head) {
  if (rewrite_section != nullptr) rewrite_section->rewrite_do(c, head, REWRITE_CLIENT_HEADER);
  return 1;
}

int rewrite_respheader(CONNECTION_T* c, Filebuf* head) {
  if (rewrite_section != nullptr) rewrite_section->rewrite_do(c, head, REWRITE_SERVER_HEADER);
  return 1;
}
