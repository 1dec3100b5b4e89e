/*
 * Gives the process its one stage table, created on first use.
 */
#include "core/stages.h"

StageTable& stage_table() {
  // A function-local static is built at its first call, whatever order other units initialise in.
  static StageTable table;
  return table;
}
