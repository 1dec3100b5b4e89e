// The one registry template behind every table of plugged-in functions: an ordered list of
// entries, each a function under a key (a stage number, a scheme, a named stage), where a
// function is registered once whatever its key and runs in registration order.
// No lock: entries are added only by the start-up thread before any worker exists, and the
// list is only read afterwards.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

// `Entry` has a `function` member; `Key` is a pointer to the member the entries are looked up by.
template <class Entry, auto Key>
class Registry {
 public:
  using Function = decltype(Entry::function);

  // Appends the entry; false when its function is null or already registered under any key.
  bool Add(Entry entry) {
    if (entry.function == nullptr || Find(entry.function) != list_.end()) return false;
    list_.push_back(std::move(entry));
    return true;
  }
  // True when the function's entry was found and removed.
  bool Remove(Function function) {
    auto it = Find(function);
    if (it == list_.end()) return false;
    list_.erase(it);
    return true;
  }
  // Calls `call` with each function registered under `key`, in registration order, until it
  // returns true.
  template <class K, class Call>
  void ForEach(const K& key, Call call) const {
    for (const Entry& e : list_)
      if (e.*Key == key && call(e.function)) return;
  }
  template <class K>
  bool Has(const K& key) const {
    return std::any_of(list_.begin(), list_.end(),
                       [&key](const Entry& e) { return e.*Key == key; });
  }

  const std::vector<Entry>& entries() const { return list_; }

 private:
  typename std::vector<Entry>::const_iterator Find(Function function) const {
    return std::find_if(list_.begin(), list_.end(),
                        [function](const Entry& e) { return e.function == function; });
  }

  std::vector<Entry> list_;
};

// A registry keyed by a stage number below `Stages`, whose functions return 1 to claim the
// stage: on a stage where `Stops` holds, the first 1 ends the run.
template <class Entry, int Stages, bool (*Stops)(int)>
class StageRegistry : public Registry<Entry, &Entry::stage> {
  using Base = Registry<Entry, &Entry::stage>;

 public:
  using typename Base::Function;

  // 1 when added; 0 when the function is null, already registered (at any stage), or the
  // stage does not exist.
  int Add(Function function, int stage) {
    if (stage < 0 || stage >= Stages) return 0;
    return Base::Add(Entry{stage, function}) ? 1 : 0;
  }
  // 1 when the function's entry was found and removed, else 0.
  int Remove(Function function) { return Base::Remove(function) ? 1 : 0; }
  // Runs the stage's functions; returns the last result, or 0 when nothing is registered.
  template <class... Args>
  int Execute(int stage, Args... args) const {
    const bool stops = Stops(stage);
    int result = 0;
    Base::ForEach(stage, [&](Function f) {
      result = f(args...);
      return stops && result == 1;
    });
    return result;
  }
};
