// What the status pages share in writing their lists: the alternating row classes. No state.
#pragma once

// Rows of every list alternate, the first one "listeven".
inline const char* list_row_class(int row) {
  return row % 2 == 0 ? "listeven" : "listodd";
}
