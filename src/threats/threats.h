// The threat and blacklist checks' start-up registration: each check registers its section,
// its request or response checks and its pages.
// No lock: called by the start-up thread before any worker exists.
#pragma once

// Registers the subsystem's sections, pipeline handlers and pages.
void threats_install();
