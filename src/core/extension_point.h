// ExtensionPoint: the one way a lower unit calls a function that a higher subsystem provides
// (the pools' relief when descriptors run out, the configuration fetch, statistics events...).
// Each point is declared in the header of the unit that calls it, with that unit's own types,
// and the higher subsystem adds its function from its install function; a point nobody filled
// gives its neutral answer, so the lower unit runs the same with or without the one above.
// No lock: functions are added only by the start-up thread (or a test's own thread) before any
// worker exists, and the list is only read afterwards.
#pragma once

#include <algorithm>
#include <vector>

template <class Signature>
class ExtensionPoint;

template <class Result, class... Args>
class ExtensionPoint<Result(Args...)> {
 public:
  using Function = Result (*)(Args...);

  // Appends the function; false when it is null or already added.
  bool add(Function function) {
    if (function == nullptr || has(function)) return false;
    functions_.push_back(function);
    return true;
  }
  // True when the function was there and is gone.
  bool remove(Function function) {
    auto it = std::find(functions_.begin(), functions_.end(), function);
    if (it == functions_.end()) return false;
    functions_.erase(it);
    return true;
  }
  bool empty() const { return functions_.empty(); }

  // Calls every function, in the order they were added.
  void notify(Args... args) const {
    for (Function f : functions_) f(args...);
  }

  // Asks the functions in the order they were added until one answers something other than
  // `neutral`, and returns that answer; `neutral` when none does or none was added.
  template <class Answer = Result>
  Answer ask(Answer neutral, Args... args) const {
    for (Function f : functions_) {
      Answer answer = f(args...);
      if (!(answer == neutral)) return answer;
    }
    return neutral;
  }

 private:
  bool has(Function function) const {
    return std::find(functions_.begin(), functions_.end(), function) != functions_.end();
  }

  std::vector<Function> functions_;
};
