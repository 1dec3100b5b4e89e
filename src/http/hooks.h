// The hook registry `hooks`: functions on two untyped arguments that sections plug into fixed
// points of the pipeline (start-up, before and after the checks of a buffered response).
// No lock: entries are added only by the start-up thread before any worker exists, and the
// list is only read afterwards.
#pragma once

#include <vector>

// Hook stages.
enum : int {
  HOOK_STARTUP = 0,         // once at start-up, arguments null, result ignored
  HOOK_PRE_RESPCHECK = 1,   // (connection, response body) before the response checks
  HOOK_POST_RESPCHECK = 2,  // (connection, response body) after the checks passed
  HOOK_STAGES = 3,
};

using hook_fn = int (*)(void*, void*);

struct Hook {
  int stage;
  hook_fn function;
};

class Hooks {
 public:
  // Appends the function at `stage`; 0 when it is already registered (at any stage), when it
  // is null or when the stage does not exist, else 1.
  int Add(hook_fn function, int stage);
  // 1 when the function's entry was found and removed, else 0.
  int Remove(hook_fn function);
  // Runs the stage's functions in registration order and stops at the first result of 1.
  // Returns the last result, or 0 when nothing is registered for the stage.
  int Execute(int stage, void* first, void* second) const;

  const std::vector<Hook>& entries() const { return list_; }

 private:
  std::vector<Hook> list_;
};

extern Hooks hooks;
