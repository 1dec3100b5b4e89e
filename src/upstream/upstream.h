// The upstream subsystem's start-up registration: how requests leave the proxy other than by
// plain HTTP (the FTP gateway among them) plugs into the request pipeline here.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's handlers; calling it again has no further effect.
void upstream_install();
