// The upstream subsystem's start-up registration: how requests leave the proxy (the `forward`
// section and the choice of a parent proxy in the request pipeline's forward phase), the FTP
// gateway for ftp:// URLs, and how its peers are answered. No lock: called by the start-up
// thread before any other thread exists.
#pragma once

// Registers the subsystem's sections, handlers and threads; calling it again has no further
// effect.
void upstream_install();
