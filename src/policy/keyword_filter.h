// The keyword filter: the `keywords-filtering` section, whose weighted patterns score the body
// of a response and block it when the total reaches the threshold; it asks for the bodies it
// would scan to be held whole, checks them, and answers the URL command "score" with the score.
// The section's read/write lock guards its items; the global values and the Keyword records are
// published whole (Published) on every update and read by the request path without the lock.
#pragma once

#include <string>
#include <vector>

#include "base/regexp.h"
#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;
class Filebuf;

// One rule, built from one item of the section's `keyword` subsection.
class Keyword {
 public:
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  int score = 0;
  // Compiled conditions; null means absent: any Content-Type, and a score counted without
  // looking at the body.
  unique_regex mime;
  unique_regex pattern;

  explicit Keyword(const FieldVector& fields);
};

// What a request reads of the section: its global values and its rules, in item order.
struct KeywordRules {
  bool enabled = false;
  int threshold = 0;
  std::string template_name;  // empty: "blocked"
  std::vector<Keyword> rules;
};

class KeywordSection : public Section {
 public:
  KeywordSection();
  void update() override REQUIRES(this);
  // A rule whose `mime` or `pattern` does not compile would score or scan every response
  // instead of the ones meant: it is refused when the document is loaded.
  std::string item_refusal(const Subsection& sub, const FieldVector& fields) const override;

  // 1 when the response must be held whole because an applicable rule has a pattern to search.
  // Asked before the response has come, 1 when such a rule may apply to any response.
  int check_match(CONNECTION_T* connection);
  // The score of the response: the sum over the applicable rules that have no pattern, or whose
  // pattern occurs anywhere in the body, NUL bytes included (with no body, every applicable rule
  // counts). A rule's `mime` is matched against the Content-Type as sent and as a browser reads
  // it; either reading makes the rule apply.
  int check(CONNECTION_T* connection, Filebuf* body);
  // Scores the response and, at or above the threshold, answers the client with the block page
  // and records the refusal. True when it blocked. A score of 0 never blocks.
  bool refuse_if_blocked(CONNECTION_T* connection, Filebuf* body);

 private:
  Published<KeywordRules> records_;
};

extern KeywordSection* keyword_section;

// Processor of the response body checks: refuse_if_blocked (1 when it blocked).
int keyword_respcheck(CONNECTION_T* connection, Filebuf* body);
// Processor of the buffering decision: check_match.
int keyword_buffcheck(CONNECTION_T* connection, Filebuf* body);
// Hook before the checks of a held response: with the URL command "score" the client gets the
// score page instead of the response (1); otherwise 0.
int keyword_prerespmod(void* connection, void* body);
// The score page: "Keyword score for" the request's host and path, one cell with the number.
void score_show(CONNECTION_T* connection, int score);
