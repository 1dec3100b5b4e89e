// Rewriting: the `rewrite` section, whose rules replace text in request and response heads and
// bodies as they pass through, each rule on the kinds of text it names; it asks for the
// response bodies it would change to be held whole. The section's read/write lock guards its
// items; the global value and the Rewrite records are published whole (Published) on every
// update and read by the request path without the lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/regexp.h"
#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;
class Filebuf;

// The kinds of text a rule applies to (bits of its `applies_to`).
enum : int {
  REWRITE_CLIENT_HEADER = 1,  // the request head, before it is parsed
  REWRITE_SERVER_HEADER = 2,  // the response head, before it is parsed
  REWRITE_BODY = 4,           // the response body, held whole
  REWRITE_POST_BODY = 8,      // the request body, when it is held whole
};

// How much one rule may grow a text: to this many times its size, plus the slack (a rule that
// would go further leaves the text as it was).
constexpr size_t REWRITE_GROWTH_MAX = 8;
constexpr size_t REWRITE_GROWTH_SLACK = 65536;

// One rule, built from one item of the section's `rewrite` subsection.
class Rewrite {
 public:
  bool enabled = false;
  std::string comment;
  StringList profiles;
  unique_regex mime;      // null: absent
  unique_regex_sub from;  // null: the rule changes nothing
  std::string from_text;  // for the log
  std::string to;
  unsigned applies_to = 0;

  explicit Rewrite(const FieldVector& fields);
};

// What a request reads of the section: its switch and its rules, in item order.
struct RewriteRules {
  bool enabled = false;
  std::vector<Rewrite> rules;
};

class RewriteSection : public Section {
 public:
  RewriteSection();
  void update() override REQUIRES(this);
  // A rule that cannot work as written is refused when the document is loaded: a `mime` or
  // `from` that does not compile, a `from` with more groups than a match keeps, or a `to` that
  // refers to a group `from` does not have.
  std::string item_refusal(const Subsection& sub, const FieldVector& fields) const override;

  // Applies every applicable rule, in order, each to the text the previous one left, each
  // replacing all its matches. 1 when some applicable rule with a pattern was tried.
  int rewrite_do(CONNECTION_T* connection, Filebuf* text, int kind);
  // 1 when some applicable rule with a pattern exists for that kind of text. Asked for a
  // response body before the response has come, 1 when such a rule may apply to any response.
  int check_match(CONNECTION_T* connection, int kind);

 private:
  Published<RewriteRules> records_;
};

extern RewriteSection* rewrite_section;

// The processors: request body (stage 1, only a body that is there; 0), response body (stage
// 3; 1), buffering decision (stage 4: check_match of the response body), request head (stage
// 5; 1) and response head (stage 6; 1).
int rewrite_reqmod(CONNECTION_T* connection, Filebuf* body);
int rewrite_respmod(CONNECTION_T* connection, Filebuf* body);
int rewrite_buffcheck(CONNECTION_T* connection, Filebuf* body);
int rewrite_reqheader(CONNECTION_T* connection, Filebuf* head);
int rewrite_respheader(CONNECTION_T* connection, Filebuf* head);
