// The configuration subsystem's start-up registration: the sections it owns itself (`general`,
// `ftp`) register with the loader here. The loader (xml.h) builds whatever was registered; the
// sections of higher subsystems register from those subsystems' install functions.
// Provides: the "section applied" notification (section.h) every consumer of a setting
// subscribes to, and startup_configure (xml.h) run once the configuration is loaded.
// Fills: html_line_length (base/html_escape.h) with the general section's line length. Asks:
// config_fetch.
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's sections; calling it again has no further effect.
void config_install();
