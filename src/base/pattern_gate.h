// The combined pattern: many host or path patterns tested against one subject at once, to rule
// out the ones that cannot match before each is searched on its own. Built once by one thread,
// then read-only and shared; each checking thread brings its own Memo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct pcre2_real_code_8;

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
