#include "http/cache_peer.h"

ExtensionPoint<bool(const std::string& key)> cache_key_stored;
ExtensionPoint<int()> cache_icp_port;
