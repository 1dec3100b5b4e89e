// What the files that move bodies (streaming, splicing, chunked bodies, reading and sending
// Filebufs) share among themselves; no other unit calls these. No lock: everything runs on the
// worker that owns the connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/connection.h"
#include "http/transfer_kinds.h"

class Filebuf;
class Socket;

// Bytes a peer that is not being read from may pile up in its input buffer (a client
// pipelining requests during a download); beyond that it is no longer watched for input.
constexpr unsigned READAHEAD_MAX = 262144;
// A chunk larger than this is moved in several transfers of at most this size.
constexpr uint64_t TRANSFER_PIECE_MAX = 1u << 30;

const char* errtext(int err);
int block_size();
// Poll wait for a time-out in seconds; none (or a negative one) waits without limit.
int wait_ms(int seconds);
// Line reads need a real wait: a time-out of 0 would give up before the peer could answer.
int line_timeout(int seconds);
Socket* source_of(CONNECTION_T* c, Flow flow);
Socket* destination_of(CONNECTION_T* c, Flow flow);
const char* client_name(const CONNECTION_T* c);
const char* server_name(const CONNECTION_T* c);
const char* source_name(const CONNECTION_T* c, Flow flow);
const char* destination_name(const CONNECTION_T* c, Flow flow);
bool hung_up(short revents);
bool would_block(int err);
// A failed transfer: the body is incomplete, so neither side may be reused.
void mark_failed(CONNECTION_T* c);
// The outcome of a Write: errno when it failed with one, else (a write an observer refused)
// the socket's pending error. A write that went through has none to report.
int write_outcome(Socket* s, int written);

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double us() const {
    auto d = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration<double, std::micro>(d).count();
  }
  long ms() const { return static_cast<long>(us() / 1000.0); }
  // Bytes per millisecond; a run under a millisecond counts as 0.0001 ms.
  double per_ms(double bytes) const {
    double elapsed = us() / 1000.0;
    return bytes / (elapsed < 1.0 ? 0.0001 : elapsed);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// A streamed body under way, in user space or through the worker's pipe.
struct TransferState {
  CONNECTION_T* c = nullptr;
  Flow flow = Flow::to_client;
  ssize_t size = 0;
  ssize_t total = 0;
  const char* src_name = "";
  const char* dst_name = "";
  BodyPassage passage = BodyPassage::in_user_space;
};

// How long the destination may take nothing before it is given up: the connection's time-out.
int destination_wait_ms(const CONNECTION_T* c);
// Pushes queued bytes to a destination that has room again.
bool transfer_drain(TransferState& t, Socket* dst);
// The destination stirred while the source was quiet. True to carry on.
bool transfer_destination_event(TransferState& t, Socket* dst, short revents);
// The end of the source, or a read error. A body without a length normally ends this way.
void transfer_source_ended(TransferState& t);
// A poll of the transfer failed: true to carry on (a signal interrupted it), else logged.
bool transfer_poll_failed(const TransferState& t, int err);
// A destination with `unsent` bytes queued took nothing for the whole time-out: it is given
// up. Always false (the transfer ends).
bool destination_stalled(const TransferState& t, Socket* dst, size_t unsent);

// Whether the body may pass through the worker's pipe between these sockets.
bool spliceable(const TransferState& t, Socket* src, Socket* dst);
// The body through the worker's pipe. False when no pipe can be had (nothing has moved then).
bool splice_transfer(TransferState& t, Socket* src, Socket* dst);

struct ReadOutcome {
  ssize_t total = 0;
  bool read_failed = false;
  // The buffer reached its limit before the body ended.
  bool at_limit = false;
};

// Reads size bytes (-1: until the source ends) into buf, which is never filled beyond `limit`
// bytes (nor beyond what a Filebuf can count).
ReadOutcome read_into(Filebuf* buf, CONNECTION_T* c, Flow flow, ssize_t size,
                      size_t limit = NET_BODY_HOLD_MAX);
// A body that would not fit the buffer its reader asked for whole.
void too_large_to_hold(CONNECTION_T* c, Flow flow);
