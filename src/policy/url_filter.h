// URL filter: the "url-filtering" section, whose allow and deny rules block requests by host
// name, path and the address the host resolves to; its request check (processor stage
// PROCESSOR_REQCHECK) and the page of the URL command "filter". Also what the MIME filter shares
// with it: the match page of a rule and the combined pattern that stands for many rules'
// patterns. The section's read/write lock guards its global fields and items; the rule records
// are published whole with the global values they were built with (Published) and read by the
// request path without the lock, so a DNS lookup never happens under it.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/regexp.h"
#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;
class Filebuf;
struct pcre2_real_code_8;

// ------------------------------------------------------ combined patterns --

// One search standing for the patterns of many rules: the alternation of the patterns added,
// each in a group of its own, cut into parts no larger than one compiled pattern can hold. When
// a part finds nothing in a subject, none of its patterns can match it, and the rules that carry
// them need no search of their own. A pattern whose meaning could change inside the alternation
// (back-references and calls, named groups, verbs, option settings, \Q quoting, comments) is not
// added; its rule keeps its own search. Read-only once built, shared by every thread.
class PatternGate {
 public:
  // What one subject has shown so far: one answer per part, so that each part is searched at
  // most once per subject. Belongs to the checking thread.
  class Memo {
   public:
    void reset(size_t parts) { answers_.assign(parts, kUnknown); }

   private:
    friend class PatternGate;
    static constexpr signed char kUnknown = -1;
    std::vector<signed char> answers_;
  };

  // Takes a pattern that compiles on its own: its number, or -1 when it is not joinable (the
  // caller then searches with its own pattern).
  int add(const std::string& pattern);
  // Compiles the parts. A part that cannot be compiled even alone says "may match" for ever.
  void build();
  size_t parts() const { return parts_.size(); }
  // False only when the pattern numbered `id` cannot match `subject`. A search that ends for
  // any other reason than "no match" (a resource limit) answers true.
  bool may_match(int id, const std::string& subject, Memo& memo) const;

  // Whether a pattern keeps its meaning as one alternative among others.
  static bool joinable(const std::string& pattern);

 private:
  struct Part {
    std::shared_ptr<pcre2_real_code_8> code;  // null: could not be compiled, always "may match"
  };
  // Compiles patterns [first, last) as one part, or splits them until each part compiles.
  void build_range(size_t first, size_t last);

  std::vector<std::string> patterns_;
  std::vector<size_t> part_of_;  // by pattern number
  std::vector<Part> parts_;
};

// ------------------------------------------------------------ match pages --

// What a rule's match page shows of its configuration item: each field's label and text. A
// copy, since the item may be replaced while a request still holds the rule.
using RuleView = std::vector<std::pair<std::string, std::string>>;
RuleView rule_view(const FieldVector& fields);

// Answers the client with a match page titled `title` (already formatted, host and path still
// raw: it is escaped here): the deciding rule's fields, "Global Policy" for a section's default
// record (`view` null, `global` true), or "None" (`view` null). Returns 1 when sent.
int rule_match_page(CONNECTION_T* connection, const std::string& title, const RuleView* view,
                    bool global);

// --------------------------------------------------------------- rules --

class Filter {
 public:
  bool enabled = true;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string host;
  std::string file;
  IpRangeList destination;
  std::string template_name;
  unique_regex host_re;  // null: no host condition
  unique_regex file_re;  // null: no path condition
  // Numbers of the patterns in the section's combined host and file patterns (-1: not there):
  // when their part finds nothing in the request, this rule cannot match.
  int host_gate = -1;
  int file_gate = -1;
  RuleView view;  // empty for the default record

  // The default record: enabled, every condition empty.
  Filter() = default;
  explicit Filter(const FieldVector& fields);
};

// Everything a check reads, published together so that one request sees one configuration.
struct FilterRules {
  bool enabled = false;
  bool allow_first = false;
  std::string template_name;
  std::list<Filter> allow;
  std::list<Filter> deny;
  PatternGate host_gate;
  PatternGate file_gate;
};

class FilterSection : public Section {
 public:
  FilterSection();
  void update() override;

  // The record that blocks the request (a deny rule, or the default record), or null when it
  // passes. The record stays valid until this thread checks again; the caller holds no lock of
  // the section.
  const Filter* check(CONNECTION_T* connection);
  // On a block: the log line, the template page and the refusal in the access-log record.
  // 1 when it blocked, else 0.
  int check_and_block(CONNECTION_T* connection);
  // The page of the URL command "filter": the rule that would block the request. 1 when sent.
  int check_show(CONNECTION_T* connection);

 private:
  Published<FilterRules> rules_;
  const Filter default_;
};

extern FilterSection* filter_section;

// Processor of PROCESSOR_REQCHECK: 0 for the web interface's own requests, else what
// check_and_block says (1: refused and answered).
int filter_reqcheck(CONNECTION_T* connection, Filebuf* unused);
// The diagnostic page of the URL command "filter"; false for any other command.
bool filter_page(CONNECTION_T* connection, const char* command);
