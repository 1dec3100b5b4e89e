// The processor registry `processors`: functions on a connection and a buffer through which
// sections inspect and rewrite traffic at the pipeline's fixed stages (request checks, body
// and head rewriting, response checks, the buffering decision, access).
// No lock: entries are added only by the start-up thread before any worker exists, and the
// list is only read afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/registry.h"

struct CONNECTION_T;
class Filebuf;

// Processor stages and what a result of 1 means at each.
enum : int {
  PROCESSOR_REQCHECK = 0,    // request checks; 1: refused and answered, later checks skipped
  PROCESSOR_REQMOD = 1,      // request body modification; 1 ends the stage
  PROCESSOR_RESPCHECK = 2,   // response body checks; 1: blocked, later checks skipped
  PROCESSOR_RESPMOD = 3,     // response body modification; every function runs
  PROCESSOR_BUFFCHECK = 4,   // buffering decision; 1: the body must be collected whole. Asked
                             // before the request goes upstream too, while the connection has
                             // no response head: 1 then means the body of some response to the
                             // request may be wanted, whatever its type
  PROCESSOR_REQHEADER = 5,   // request head rewriting; every function runs
  PROCESSOR_RESPHEADER = 6,  // response head rewriting; every function runs
  PROCESSOR_ACCESS = 7,      // access and authentication; 1: an answer was attached
  PROCESSOR_STAGES = 8,
};

using processor_fn = int (*)(CONNECTION_T*, Filebuf*);

struct Processor {
  int stage;
  processor_fn function;
};

// Whether a result of 1 ends the run of `stage`. Rewriting stages let every function have its
// turn, since each edits what the previous one left.
bool processor_stage_stops(int stage);

// Add(function, stage), Remove(function), Execute(stage, connection, buffer) and entries(): a
// function is registered once whatever its stage, null functions and unknown stages are
// refused (0); on a stage that stops the first result of 1 ends the run, and Execute returns
// the last result, or 0 when nothing is registered.
class Processors : public StageRegistry<Processor, PROCESSOR_STAGES, processor_stage_stops> {};

extern Processors processors;

// Runs a head rewriting stage on a head, in place. The functions get the text with a terminating
// NUL counted in the buffer's size; what they leave replaces the head as counted bytes (a NUL
// inside the head stays, for the parser to refuse). False when they left no text at all;
// `changed` (when given) tells whether the text is another than it was.
bool processors_head_rewrite(int stage, CONNECTION_T* connection, std::string& head,
                             bool* changed = nullptr);
