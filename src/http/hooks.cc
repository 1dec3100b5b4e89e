#include "http/hooks.h"

#include <algorithm>

Hooks hooks;

int Hooks::Add(hook_fn function, int stage) {
  if (function == nullptr || stage < 0 || stage >= HOOK_STAGES) return 0;
  auto same = [function](const Hook& h) { return h.function == function; };
  if (std::any_of(list_.begin(), list_.end(), same)) return 0;
  list_.push_back(Hook{stage, function});
  return 1;
}

int Hooks::Remove(hook_fn function) {
  auto it = std::find_if(list_.begin(), list_.end(),
                         [function](const Hook& h) { return h.function == function; });
  if (it == list_.end()) return 0;
  list_.erase(it);
  return 1;
}

int Hooks::Execute(int stage, void* first, void* second) const {
  int result = 0;
  for (const Hook& h : list_) {
    if (h.stage != stage) continue;
    result = h.function(first, second);
    // Every hook stage ends at the first hook that claims the response.
    if (result == 1) break;
  }
  return result;
}
