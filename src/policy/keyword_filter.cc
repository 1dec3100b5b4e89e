#include "policy/keyword_filter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/request_admission.h"
#include "http/templates.h"
#include "http/url_commands.h"
#include "policy/diagnostic_page.h"

KeywordSection* keyword_section = nullptr;

namespace {

const FieldTable<KeywordRules> kGlobalFields{
    {"enabled", Field::BOOL, &KeywordRules::enabled},
    {"threshold", Field::INT, &KeywordRules::threshold},
    {"template", Field::STRING, &KeywordRules::template_name},
};

// The two patterns are compiled here; item_refusal has refused those that do not compile.
const FieldTable<Keyword> kRuleFields{
    {"enabled", Field::BOOL, &Keyword::enabled},
    {"comment", Field::STRING, &Keyword::comment},
    {"groups", Field::STRING_LIST, &Keyword::groups},
    {"profiles", Field::STRING_LIST, &Keyword::profiles},
    {"mime", Field::STRING, [](Keyword& r, const Field& f) { r.mime = rule_pattern(f.text); }},
    {"pattern", Field::STRING,
     [](Keyword& r, const Field& f) { r.pattern = rule_pattern(f.text); }},
    {"score", Field::INT, &Keyword::score},
};

// The section does nothing for this request: switched off, skipped by the client's bypass
// bits, or a request for the proxy's own web interface.
bool section_idle(const KeywordRules& set, CONNECTION_T* c) {
  return !set.enabled || (c->bypass & BYPASS_KEYWORD) || isthis_interface_request(c);
}

// The Content-Type the rules' `mime` is matched against; a response without one is matched as
// the empty text. Before the response has come (the buffering question asked for the request)
// its type is not known: nullopt, and a `mime` then excludes nothing.
std::optional<std::string_view> content_type_of(const CONNECTION_T* c) {
  if (c->rheader == nullptr) return std::nullopt;
  return c->rheader->content_type;
}

bool applies(const Keyword& rule, const CONNECTION_T* c,
             const std::optional<std::string_view>& content_type) {
  return rule.enabled && group_find(c->groups, rule.groups) &&
         profile_find(c->profiles, rule.profiles) &&
         (rule.mime == nullptr || !content_type ||
          mime_pattern_matches(rule.mime.get(), *content_type, MimeReading::either));
}

int score_of(const KeywordRules& set, const CONNECTION_T* c, const Filebuf* body) {
  const std::optional<std::string_view> content_type = content_type_of(c);
  // The whole body, NUL bytes and all: matching takes a length, so nothing a page holds can
  // hide the text after it from the rules.
  const std::string_view text = body != nullptr ? body->view() : std::string_view();
  // Scores are summed wide and clamped: a few rules with huge scores must not wrap round into
  // a negative total.
  int64_t total = 0;
  for (const Keyword& rule : set.rules) {
    if (!applies(rule, c, content_type)) continue;
    if (rule.pattern != nullptr && body != nullptr &&
        reg_exec(rule.pattern.get(), text.data(), text.size()) != 0)
      continue;
    total += rule.score;
  }
  return static_cast<int>(std::clamp<int64_t>(total, INT_MIN, INT_MAX));
}

// The page a block answers with: the configured template when there is one, else "blocked".
std::string block_page(const KeywordRules& set, CONNECTION_T* c) {
  if (set.template_name.empty() || template_section == nullptr) return "blocked";
  int code = -1;
  if (template_section->get(c, set.template_name.c_str(), &code) == nullptr) {
    putlog(LOG_KEYWORDFILTER | LOG_WARNING, "template %s not found, blocked page sent instead",
           set.template_name.c_str());
    return "blocked";
  }
  return set.template_name;
}

void block(const KeywordRules& set, CONNECTION_T* c, int score) {
  putlog(LOG_KEYWORDFILTER, "blocked: [IP: %s] score:%d threshold:%d", client_ip(c), score,
         set.threshold);
  const std::string page = block_page(set, c);
  char reason[96];
  std::snprintf(reason, sizeof reason, "score: %d exceeded threshold: %d", score, set.threshold);
  // The body was read whole, so the client's connection can carry its next request.
  keepalive_check_client(c);
  refuse(c, {.page = page.c_str(),
             .page_filter = "KeyWord Filter",
             .page_reason = reason,
             .status = STATUS_FORBIDDEN,
             .filter = "keyword-filter",
             .reason = std::to_string(score),
             .ends_connection = false});
}

}  // namespace

// ----------------------------------------------------------------- rules --

Keyword::Keyword(const FieldVector& f) {
  kRuleFields.fill(*this, f);
}

// --------------------------------------------------------- KeywordSection --

KeywordSection::KeywordSection() : Section("keywords-filtering", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("keyword", kRuleFields);
}

void KeywordSection::update() {
  KeywordRules set;
  kGlobalFields.fill(set, global_fields);
  // Disabled rules are kept: `enabled` is tested when the rules run.
  for (const Item& item : subsection_get("keyword")->items) set.rules.emplace_back(item.fields);
  records_.publish(std::move(set));
}

std::string KeywordSection::item_refusal(const Subsection&, const FieldVector& fields) const {
  return pattern_refusal(fields, {"mime", "pattern"});
}

int KeywordSection::check_match(CONNECTION_T* c) {
  if (c == nullptr) return 0;
  const KeywordRules& set = records_.current(*this);
  if (section_idle(set, c)) return 0;
  const std::optional<std::string_view> content_type = content_type_of(c);
  // Rules without a pattern score without the body, so they never make anybody wait for it.
  return std::any_of(set.rules.begin(), set.rules.end(),
                     [&](const Keyword& rule) {
                       return rule.pattern != nullptr && applies(rule, c, content_type);
                     })
             ? 1
             : 0;
}

int KeywordSection::check(CONNECTION_T* c, Filebuf* body) {
  if (c == nullptr) return 0;
  const KeywordRules& set = records_.current(*this);
  if (section_idle(set, c)) return 0;
  return score_of(set, c, body);
}

bool KeywordSection::refuse_if_blocked(CONNECTION_T* c, Filebuf* body) {
  if (c == nullptr) return false;
  const KeywordRules& set = records_.current(*this);
  if (section_idle(set, c)) return false;
  const int score = score_of(set, c, body);
  if (score == 0) return false;
  variable_set(c, "THRESHOLD", std::to_string(set.threshold));
  variable_set(c, "SCORE", std::to_string(score));
  if (score < set.threshold) return false;
  block(set, c, score);
  return true;
}

// --------------------------------------------------------- the pipeline --

int keyword_respcheck(CONNECTION_T* c, Filebuf* body) {
  return keyword_section != nullptr && keyword_section->refuse_if_blocked(c, body) ? 1 : 0;
}

int keyword_buffcheck(CONNECTION_T* c, Filebuf*) {
  return keyword_section != nullptr ? keyword_section->check_match(c) : 0;
}

int keyword_prerespmod(void* connection, void* body) {
  auto* c = static_cast<CONNECTION_T*>(connection);
  if (c == nullptr || keyword_section == nullptr || !url_command_present(c, "score")) return 0;
  score_show(c, keyword_section->check(c, static_cast<Filebuf*>(body)));
  return 1;
}

void score_show(CONNECTION_T* c, int score) {
  const HEADER* request = c->header.get();
  const std::string title = "Keyword score for " +
                            html_text(request != nullptr ? request->host : "") +
                            html_text(request != nullptr ? request->file : "");
  const std::string cell =
      "<table class=\"list\">\n<tr><td>" + std::to_string(score) + "</td></tr>\n</table>\n";
  diagnostic_page_send(c, title, cell);
}
