// Statistics sets: a Stats object holds named groups of named counters, in the order they were
// made. Each StatGroup has its own mutex, held while one of its counters is looked up, changed,
// added or pruned and for the whole of a walk over it; no two groups are ever locked together.
// The list of groups is built before a set is shared (globalstats_init, userstats_init) and only
// read afterwards, so it needs no lock; counters in a group with a limit come and go under the
// group's mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/atom.h"
#include "core/thread_safety.h"

class Filebuf;

// How a group is shown: `distribution` gives every counter its share of the group's total.
enum class StatKind { values = 0, distribution = 1 };
// What a counter holds: a plain number, a byte count shown as a size, or a text (computed only).
enum class StatType { number = 1, size = 2, text = 4 };
// Which counter a full group gives up for a new one.
enum class StatEviction { oldest = 0, smallest = 1 };

using StatNumberFunction = std::uint64_t (*)();
using StatTextFunction = std::string (*)();

struct StatCounter {
  StatType type = StatType::number;
  std::string name{};
  // The group's change tick at the counter's last change: a smaller tick changed longer ago,
  // exactly, even where two changes fall into the same microsecond.
  std::uint64_t changed = 0;
  StatNumberFunction number = nullptr;  // computed number or size
  StatTextFunction text = nullptr;      // computed text
  std::uint64_t value = 0;              // stored counters

  bool computed() const { return number != nullptr || text != nullptr; }
  // The stored or computed value as a number (0 for a text).
  std::uint64_t Number() const;
  // The value as shown: the decimal number, the size text or the function's text.
  std::string Get() const;
};

class StatGroup {
 public:
  StatGroup(std::string name, StatKind kind) : name_(std::move(name)), kind_(kind) {}
  StatGroup(const StatGroup&) = delete;
  StatGroup& operator=(const StatGroup&) = delete;

  const std::string& name() const { return name_; }
  StatKind kind() const { return kind_; }

 private:
  friend class Stats;
  using Counters = std::list<StatCounter>;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };

  StatCounter* FindLocked(std::string_view name) REQUIRES(mutex_);
  bool AddLocked(StatCounter counter) REQUIRES(mutex_);
  void PruneLocked() REQUIRES(mutex_);
  void RemoveLocked(Counters::iterator at) REQUIRES(mutex_);
  std::uint64_t ChangeLocked(StatCounter* counter, std::uint64_t amount, bool up) REQUIRES(mutex_);

  const std::string name_;
  const StatKind kind_;
  Mutex mutex_;
  std::uint64_t total_ GUARDED_BY(mutex_) = 0;
  int limit_ GUARDED_BY(mutex_) = 0;
  StatEviction eviction_ GUARDED_BY(mutex_) = StatEviction::oldest;
  std::uint64_t tick_ GUARDED_BY(mutex_) = 0;  // advances with every change
  Counters counters_ GUARDED_BY(mutex_);
  // Keys are views of the names held in counters_ (list nodes never move).
  std::unordered_map<std::string_view, Counters::iterator, KeyHash, std::equal_to<>> index_
      GUARDED_BY(mutex_);
};

// A counter of a group that keeps all its counters (no limit): found once, then counted
// without a name lookup.
struct StatHandle {
  StatGroup* group = nullptr;
  StatCounter* counter = nullptr;
  explicit operator bool() const { return counter != nullptr; }
};

// One group as it stood at one moment (for the metrics page).
struct StatGroupView {
  struct Row {
    std::string name{};
    StatType type = StatType::number;
    bool computed = false;
    std::uint64_t value = 0;
    std::string text{};  // Get() of a text counter
  };
  std::string name{};
  StatKind kind = StatKind::values;
  std::uint64_t total = 0;
  std::vector<Row> rows{};
};

class Stats : public Atom {
 public:
  Stats() = default;
  ~Stats() override = default;

  // Adds an empty group unless one of that name exists; true when added.
  bool AddGroup(std::string name, StatKind kind);
  // A stored counter with value 0; false when the group is missing or has that name already.
  bool AddCounter(std::string_view group, std::string_view name, StatType type);
  // Computed counters: a number function needs type number or size, a text function type text.
  bool AddCounter(std::string_view group, std::string_view name, StatNumberFunction function,
                  StatType type);
  bool AddCounter(std::string_view group, std::string_view name, StatTextFunction function,
                  StatType type);
  // Change a stored counter and its group's total; the counter's new value, or 0 when the
  // group or counter is missing or the counter is computed. Decrements stop at 0.
  std::uint64_t Increment(std::string_view group, std::string_view name, std::uint64_t amount = 1);
  std::uint64_t Decrement(std::string_view group, std::string_view name, std::uint64_t amount = 1);
  // The open-ended groups' count: the counter is added (a number) when missing, pruning the
  // group first, then incremented. 0 when the group is missing or the key empty.
  std::uint64_t Count(StatGroup* group, std::string_view key, std::uint64_t amount = 1);
  void Limit(std::string_view group, int limit, StatEviction eviction);

  StatGroup* Group(std::string_view name);
  // Null members when the counter is missing. Only for groups without a limit, whose counters
  // live as long as the set.
  StatHandle Handle(std::string_view group, std::string_view name);
  static std::uint64_t Increment(StatHandle handle, std::uint64_t amount = 1);
  static std::uint64_t Decrement(StatHandle handle, std::uint64_t amount = 1);
  // The counter's value (0 for a missing one or a text).
  static std::uint64_t Value(StatHandle handle);

  // Every group as rows of an HTML table, each group in a table of its own.
  void Display(Filebuf* page);
  std::vector<StatGroupView> Snapshot();
  static StatGroupView View(StatGroup* group);

 private:
  bool AddCounter(std::string_view group, StatCounter counter);
  std::list<StatGroup> groups_;
};
