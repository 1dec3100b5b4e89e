// The network subsystem's start-up registration: the `network` section registers with the
// loader, and TLS subscribes to the general section's upstream TLS settings.
// Provides: outgoing connections and listeners (network.h), sockets (socket.h), TLS (ssl.h).
// No lock: called by the start-up thread before any other thread exists.
#pragma once

// Registers the subsystem's section and subscriptions; calling it again has no further effect.
void net_install();
