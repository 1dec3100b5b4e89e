// The cache subsystem's start-up registration: the `cache` section registers with the loader,
// its functions plug into the cache stages of the request pipeline and the transfer's waiter
// hook, the unlink thread starts, and the journals are written at the orderly stop and on SIGHUP.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's section and stages; calling it again has no further effect.
void cache_install();
// Starts the unlink thread (after the thread table exists).
void cache_start();
