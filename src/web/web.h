// The web subsystem's start-up registration: the web interface's dispatcher joins the
// request pipeline's interface phase, the login key is made, and the load and save pages join
// the page table. No lock: called by the start-up thread before any worker exists.
#pragma once

// Registers the dispatcher and the subsystem's pages; calling it again has no further effect.
void web_install();
