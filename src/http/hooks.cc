#include "http/hooks.h"

Hooks hooks;
