// The HTTP subsystem's start-up registration: the `templates` section registers with the
// loader, the request loop becomes the workers' function, and the head bound follows the
// general section whenever it is applied.
// Provides the request pipeline (pipeline.h) that higher subsystems add their handlers to, and
// extension points for what is no phase of a request: the cookie filter of the head writer,
// the cache's stored heads and bodies (proto_http.h), the readers of an object a download
// fills (transfer.h), and the release of the connection
// record's per-request objects (connection.h).
// Fills the lower points it serves: the workers' loop (core/threads.h); the pools fill the
// descriptor relief (base/compat.h) when they are made.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's section, worker and subscriptions; calling it again has no
// further effect.
void http_install();
