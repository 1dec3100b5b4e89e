// The URL blacklist's category database: one folder per category under a directory, each with a
// "domains" list (whole domains) and a "urls" list (host and path prefix), read once into one
// hash table from domain to the categories that list it. A request then costs one table lookup
// per suffix of its host, whatever the number of categories or rules; only hosts listed with
// paths cost path comparisons.
// No lock: a database is built by one thread and read-only once it is shared (the URL blacklist
// section publishes it whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Category numbers follow the names in byte order, so the smallest number that matches is the
// category a block reports.
using CategoryId = uint16_t;

// ------------------------------------------------------------ list reader --

// Reads a category list in pieces of any size and hands on each good line. A line ends at a line
// feed, one carriage return before it dropped. Lines longer than kMaxLine bytes are skipped whole
// rather than split (a fragment of a cut line would list a domain nobody wrote); so are lines
// that could never equal a canonical host and path: empty ones, ones with blanks, upper-case
// letters or control bytes. Every skipped line is counted for the load's log.
class CategoryListReader {
 public:
  static constexpr size_t kMaxLine = 1023;
  using LineSink = std::function<void(std::string_view line)>;

  explicit CategoryListReader(LineSink sink) : sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  // Ends the list: a last line without its line feed counts as a line.
  void finish();

  size_t lines() const { return lines_; }
  size_t skipped() const { return skipped_; }

 private:
  void line_end();

  LineSink sink_;
  std::string line_;       // the line so far, at most kMaxLine + 1 bytes (CR included)
  bool too_long_ = false;  // the line so far passed kMaxLine: dropped at its end
  size_t lines_ = 0;
  size_t skipped_ = 0;
};

// Whether a line read from a list can be an entry: not empty, no byte below 0x21 or 0x7F, no
// upper-case letter.
bool category_line_usable(std::string_view line);

// ---------------------------------------------------------------- database --

// What one load found, for its log line and the tests.
struct CategoryLoadReport {
  bool directory_found = false;
  size_t categories = 0;
  size_t domains = 0;        // distinct hosts in the table
  size_t skipped_lines = 0;  // over every list
};

class CategoryDatabase {
 public:
  // At most this many categories: the numbers fit CategoryId, with one value kept for "none".
  static constexpr size_t kMaxCategories = 0xFFFE;

  CategoryDatabase() = default;
  // An empty database with these categories (numbered in byte order of their names; duplicates
  // dropped, names beyond kMaxCategories ignored).
  explicit CategoryDatabase(std::vector<std::string> names);

  // Reads every category folder of `directory`; a directory that cannot be read leaves the
  // database empty (report.directory_found false). Missing lists of a category are no fault.
  // Logs the categories read and, for each list with bad lines, how many were skipped.
  CategoryLoadReport load(const std::string& directory);

  // Adds one entry of a category's domains list (the whole domain) or urls list ("host/path",
  // or a bare host that stands for every path); false when the line is no usable entry.
  bool domain_add(CategoryId category, std::string_view line);
  bool url_add(CategoryId category, std::string_view line);
  // Whole domains win over paths of the same category, whichever list was read first.

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<std::string>& categories() const { return names_; }
  // The number of the category named `name`, or -1.
  int category_find(std::string_view name) const;

  // The categories that list the request (`host` by a suffix of whole labels, `path` against
  // the listed prefixes, case ignored), ascending, into `found` (cleared first).
  void matches(std::string_view host, std::string_view path, std::vector<CategoryId>& found) const;

  // One entry for the search page: a whole domain (path empty, `whole` true) or a listed path.
  struct Listing {
    CategoryId category;
    std::string_view domain;
    std::string_view path;
    bool whole;
  };
  // Every entry, in no particular order, until `visit` answers false.
  void each(const std::function<bool(const Listing&)>& visit) const;

 private:
  static constexpr CategoryId kNone = 0xFFFF;
  struct Entry {
    uint32_t name = 0;  // offset of the domain in text_
    uint32_t hash = 0;
    uint16_t length = 0;
    CategoryId first = kNone;  // the first category listing the whole domain
    uint32_t more = 0;         // 1 + index into more_: further whole-domain categories
    uint32_t paths = 0;        // 1 + index into paths_
  };
  struct PathPrefix {
    CategoryId category;
    std::string prefix;
  };

  std::string_view entry_name(const Entry& e) const { return {text_.data() + e.name, e.length}; }
  bool whole_has(const Entry& e, CategoryId category) const;
  // The entry of `domain`, made when absent; null when the text arena is full.
  Entry* entry_get(std::string_view domain, bool create);
  const Entry* entry_find(std::string_view domain) const;
  void slots_grow();

  std::vector<std::string> names_;  // by category number
  std::string text_;                // every domain, one after another
  std::vector<Entry> entries_;      // in the order first listed
  struct Slot {
    uint32_t entry = 0;  // 1 + entry index, 0 free
    uint32_t hash = 0;
  };
  std::vector<Slot> slots_;  // open addressing
  std::vector<std::vector<CategoryId>> more_;
  std::vector<std::vector<PathPrefix>> paths_;
};
