// Profiles: the names a request carries and the selector test every policy rule applies to
// them. For now this unit holds only the selector test `profile_find`; the profiles section
// with its rules is added here later. No shared state, no lock.
#pragma once

#include "values.h"

// Whether a rule's selector `want` accepts a connection's list `have`. An empty selector
// accepts everything; otherwise an empty list is refused. The first selector entry whose name
// (without one leading "!") is in `have` decides: 0 when negated, 1 otherwise. When no entry's
// name is present, 1 if the selector holds a negated entry, else 0. Names compare exactly.
int profile_find(const StringList& have, const StringList& want);
