// URL filter: the "url-filtering" section, whose allow and deny rules block requests by host
// name, path and the address the host resolves to; its request check (the pipeline's
// request_checks phase) and the page of the URL command "filter". Also what the MIME filter shares
// with it: the match page of a rule and the combined pattern that stands for many rules'
// patterns. The section's read/write lock guards its global fields and items; the rule records
// are published whole with the global values they were built with (Published) and read by the
// request path without the lock, so a DNS lookup never happens under it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/regexp.h"
#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;
class Filebuf;
struct pcre2_real_code_8;

// ------------------------------------------------------ combined patterns --

// Many rules' patterns tested against one subject for the cost of a few searches; it only ever
// rules patterns out, so that their rules need no search of their own. Two ways:
// - a pattern that matches only where a literal text of its own appears (as doubleclick.net in
//   (^|\.)doubleclick\.net$) is indexed by one three-character piece of that text, the piece
//   fewest patterns share: a subject without the piece rules it out, which one hash look-up per
//   piece of the subject finds for all such patterns at once;
// - the others are joined into alternations, each pattern in a group of its own, cut into parts
//   no larger than one compiled pattern can hold: a part that finds nothing in the subject rules
//   out every pattern in it.
// A pattern whose meaning could change inside an alternation (back-references and calls, named
// groups, verbs, option settings, \Q quoting, comments) is not taken at all; its rule keeps its
// own search. Read-only once built, shared by every thread.
class PatternGate {
 public:
  // What one subject has shown so far, so that each part is searched and the subject's pieces
  // looked up at most once per subject. Belongs to the checking thread.
  class Memo {
   public:
    // Forgets what an earlier subject showed.
    void reset(size_t parts);

   private:
    friend class PatternGate;
    static constexpr signed char kUnknown = -1;
    std::vector<signed char> answers_;  // by part
    std::vector<uint32_t> present_;     // by pattern: == round_ when its piece is in the subject
    std::vector<uint32_t> found_;       // the patterns whose piece is in the subject
    uint32_t round_ = 0;
    bool pieces_looked_up_ = false;
  };

  // Takes a pattern that compiles on its own: its number, or -1 when it is not joinable (the
  // caller then searches with its own pattern).
  int add(const std::string& pattern);
  // Indexes the pieces and compiles the parts. A part that cannot be compiled even alone says
  // "may match" for ever.
  void build();
  size_t parts() const { return parts_.size(); }
  // How many patterns are ruled out by a piece rather than by a part.
  size_t indexed() const { return indexed_; }
  // False only when the pattern numbered `id` cannot match `subject`. A search that ends for
  // any other reason than "no match" (a resource limit) answers true.
  bool may_match(int id, const std::string& subject, Memo& memo) const;
  // Whether the pattern numbered `id` is ruled out by its piece (after build).
  bool by_piece(int id) const;
  // The numbers of the patterns ruled out by a piece that `subject` does not rule out, each
  // once: every other such pattern cannot match it.
  const std::vector<uint32_t>& pieces_present(const std::string& subject, Memo& memo) const;

  // Whether a pattern keeps its meaning as one alternative among others.
  static bool joinable(const std::string& pattern);
  // For a joinable pattern: runs of literal text (ASCII letters in lower case) that every match
  // holds; none when the pattern is an alternation or has no literal outside its groups.
  static std::vector<std::string> literal_runs(const std::string& pattern);

 private:
  struct Part {
    std::shared_ptr<pcre2_real_code_8> code;  // null: could not be compiled, always "may match"
  };
  static constexpr int kByPiece = -2;  // part_of_ of a pattern ruled out by its piece
  // Compiles the joined patterns [first, last) as one part, or splits them until each fits.
  void build_range(const std::vector<size_t>& joined, size_t first, size_t last);
  // Marks the patterns whose piece occurs in the subject.
  void pieces_look_up(const std::string& subject, Memo& memo) const;

  std::vector<std::string> patterns_;  // until build
  std::vector<int> part_of_;           // by pattern number: its part, or kByPiece
  std::vector<Part> parts_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> by_piece_;  // piece -> pattern numbers
  size_t indexed_ = 0;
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
  void update() override;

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
