// The threats subsystem's start-up registration: each check (the URL blacklist and the others
// beside it) registers its section with the loader and plugs into the request pipeline.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's sections, phases and pages; main calls it after cache_install().
void threats_install();
