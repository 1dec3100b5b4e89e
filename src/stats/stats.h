// The statistics subsystem's start-up registration: the process-wide statistics set and the
// performance log are made, the access rules get a set each, the counting functions plug into
// the request pipeline's statistics and request-done phases and into the events of the lower
// units (connections, DNS, socket bytes, pools, cache memory), the pages /stats, /userstats and
// /metrics join the interface's page table, the performance check thread starts once the
// configuration is loaded and ends at the orderly stop, and SIGUSR1 hands the log over.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers everything above; calling it again has no further effect. With the environment
// variable QUORVELIN_STATISTICS set to "off" nothing is counted (the pages and the performance
// log still run), so that a benchmark can measure what counting costs.
void stats_install();
