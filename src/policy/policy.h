// The policy subsystem's start-up registration: the `access`, `profiles`, `rewrite` and
// `keywords-filtering` sections register with the loader, and the profile rules plug into the
// request.
// Provides (stages): the access processor stage (PROCESSOR_ACCESS, from the access section),
// profiles_update, the diagnostic pages "profiles", "mimeprofiles" and "htmltree", the release
// of a connection's HTML stream; the rewrite and keyword sections add their processors and hook
// when they are built.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's sections and stages; calling it again has no further effect.
void policy_install();
