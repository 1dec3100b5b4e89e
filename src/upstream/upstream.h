// The upstream subsystem's start-up registration: the `forward` section registers with the
// loader and the choice of a parent proxy plugs into the request pipeline's forward phase.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's sections and stages; calling it again has no further effect.
void upstream_install();
