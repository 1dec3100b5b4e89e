// What the peers' query protocol (in the upstream subsystem) asks of the object cache, which sits
// beside it in the layering: whether a key is stored, and the port peers query.
// The cache fills these points from its install function; unfilled, nothing is stored and the
// port is 0 (the query server stays off). No lock of its own: the cache locks itself.
#pragma once

#include <string>

#include "core/extension_point.h"

// True when an object is stored under `key` (a request URL in its canonical form).
extern ExtensionPoint<bool(const std::string& key)> cache_key_stored;
// The UDP port on which peers' queries are answered (0: not answered).
extern ExtensionPoint<int()> cache_icp_port;
