// The policy subsystem's start-up registration: the `access` and `profiles` sections register
// with the loader, and the profile rules plug into the request.
// Provides (stages): the access processor stage (PROCESSOR_ACCESS, from the access section),
// profiles_update, and the diagnostic pages "profiles" and "mimeprofiles".
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's sections and stages; calling it again has no further effect.
void policy_install();
