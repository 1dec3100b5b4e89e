// URL filter: the "url-filtering" section, whose allow and deny rules block requests by host
// name, path and the address the host resolves to; its request check (the pipeline's
// request_checks phase) and the page of the URL command "filter". Also what the MIME filter
// shares with it: the match page of a rule (both rule patterns out with base/pattern_gate.h).
// The section's read/write lock guards its global fields and items; the rule records are
// published whole with the global values they were built with (Published) and read by the
// request path without the lock, so a DNS lookup never happens under it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/pattern_gate.h"
#include "base/regexp.h"
#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;
class Filebuf;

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
  RuleView view;      // empty for the default record
  bool deny = false;  // a rule of the deny list

  // The default record: enabled, every condition empty.
  Filter() = default;
  explicit Filter(const FieldVector& fields);
};

// A rule and its place in its list.
struct FilterRef {
  size_t position = 0;
  const Filter* rule = nullptr;
};

// Everything a check reads, published together so that one request sees one configuration.
struct FilterRules {
  bool enabled = false;
  bool allow_first = false;
  std::string template_name;
  std::list<Filter> lists[2];  // allow, deny
  PatternGate host_gate;
  PatternGate file_gate;
  // A check walks only the rules the pieces of the request's host and path leave possible:
  // by list, the rules no piece can rule out, in order; and by pattern number in each gate,
  // the rule that a piece of that pattern stands for (list -1: none).
  std::vector<FilterRef> unindexed[2];
  struct PieceRule {
    int list = -1;
    FilterRef ref;
  };
  std::vector<PieceRule> host_pieces;
  std::vector<PieceRule> file_pieces;
};

class FilterSection : public Section {
 public:
  FilterSection();
  void update() override REQUIRES(this);
  // A rule whose host, file or MIME pattern does not compile is refused at load and in the
  // editor, rather than run without that condition.
  std::string item_refusal(const Subsection& sub, const FieldVector& fields) const override;

  // The record that blocks the request (a deny rule, or the default record), or null when it
  // passes. The record stays valid until this thread checks again; the caller holds no lock of
  // the section.
  const Filter* check(CONNECTION_T* connection);
  // On a block: the log line, the template page and the refusal in the access-log record.
  // True when it blocked.
  bool refuse_if_blocked(CONNECTION_T* connection);
  // The page of the URL command "filter": the rule that would block the request. 1 when sent.
  int check_show(CONNECTION_T* connection);

 private:
  Published<FilterRules> rules_;
  const Filter default_;
};

extern FilterSection* filter_section;

// The request check: 0 for the web interface's own requests, else what
// refuse_if_blocked says (1: refused and answered).
int filter_reqcheck(CONNECTION_T* connection, Filebuf* unused);
// The diagnostic page of the URL command "filter"; false for any other command.
bool filter_page(CONNECTION_T* connection, const char* command);
