// Answering the peers that ask whether this proxy holds a URL: one service thread on the cache
// section's ICP port, started once the configuration is loaded and stopped with the listeners.
// The thread's stop flag and running state are guarded by the server's own mutex; the counters
// are relaxed atomics (read by the statistics while the thread counts).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

// What became of one datagram.
enum class IcpOutcome { hit, miss, invalid, dropped };

// The answer to one datagram, from any address: a query about a stored URL is a HIT, about
// any other URL a MISS; a query whose URL is not one a request could name, and any other
// opcode but INVALID, get INVALID with the query's number. Malformed datagrams and INVALID
// ones get nothing (`reply` empty), so two peers never answer each other's complaints for ever.
// Counts the outcome and logs it.
IcpOutcome icp_answer(std::span<const uint8_t> datagram, std::vector<uint8_t>& reply);

struct IcpCounts {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t invalid = 0;  // answered with INVALID
  uint64_t dropped = 0;  // malformed, oversized or INVALID: not answered
};
IcpCounts icp_counts();

// Binds the cache section's ICP port on every IPv4 address and starts the thread; nothing when
// the port is 0 or the server runs already. False (logged) when the port cannot be bound or the
// thread cannot start.
bool icp_server_start();
// Asks the thread to end and waits for it up to `deadline`; true when it ended (or never ran).
// The socket is closed by the thread, so a stop that times out leaves nothing half closed.
bool icp_server_stop(std::chrono::milliseconds deadline);
