// The threats subsystem's start-up registration: the antivirus section `clamav` registers with
// the loader, its handlers plug into the buffering and response-check phases of the request
// pipeline, and the idle clamd connections get their periodic clean-up once the configuration
// is loaded. The DNS and URL blacklists and the site categories add their own lines here.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's sections and pipeline handlers; calling it again has no further effect.
void threats_install();
