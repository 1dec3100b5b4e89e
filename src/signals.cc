/*
 * Ends the process with exit status 0 through std::exit.
 */
#include "signals.h"

#include <cstdlib>

void sigterm() { std::exit(0); }
