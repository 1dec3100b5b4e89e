// The hook registry `hooks`: functions on two untyped arguments that sections plug into fixed
// points of the pipeline (start-up, before and after the checks of a buffered response).
// No lock: entries are added only by the start-up thread before any worker exists, and the
// list is only read afterwards.
#pragma once

#include "core/registry.h"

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

// Every hook stage ends at the first hook that claims the response.
inline bool hook_stage_stops(int) {
  return true;
}

// Add(function, stage), Remove(function), Execute(stage, first, second) and entries(): a
// function is registered once whatever its stage, null functions and unknown stages are
// refused (0), and Execute returns the last result, or 0 when nothing is registered.
class Hooks : public StageRegistry<Hook, HOOK_STAGES, hook_stage_stops> {};

extern Hooks hooks;
