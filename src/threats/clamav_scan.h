// The exchange with clamd: opening a session-mode connection (a Unix-domain socket when the
// host is a path, TCP otherwise), streaming one body with INSTREAM and reading the one reply
// line, each under the scan's deadline; the reply parser; and the scan through the pool.
// No state of its own: a connection belongs to the one scan using it (clamav_pool.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "threats/clamav_pool.h"

// Where clamd listens: a host beginning with '/' is the path of its socket, `port` then unused.
struct ClamdEndpoint {
  std::string host;
  int port = 0;
};

// The body goes in chunks of this size: far below any stream limit clamd is configured with
// (its StreamMaxLength is counted over the whole stream, its chunks must each fit in it), and
// small enough that a clamd that stops reading is noticed between chunks.
constexpr size_t CLAMD_CHUNK = 64 * 1024;
// The longest reply line accepted, line feed included; a longer one is not clamd's.
constexpr size_t CLAMD_REPLY_MAX = 1024;
// Seconds a scan may take when the section gives no time-out.
constexpr int CLAMD_TIMEOUT_DEFAULT = 10;

enum class ClamdReplyKind {
  clean,    // "<n>: stream: OK"
  found,    // "<n>: stream: <signature> FOUND"
  error,    // clamd could not scan: "<n>: INSTREAM size limit exceeded. ERROR" and the like
  garbled,  // not a reply of clamd's session mode
};

struct ClamdReply {
  ClamdReplyKind kind = ClamdReplyKind::garbled;
  unsigned sequence = 0;  // the command it answers
  std::string verdict;    // "<signature> FOUND", the error text, or "OK"
};

// Reads one reply line (its line feed already removed or not).
ClamdReply clamd_reply_parse(std::string_view line);

// A new connection in session mode, or null with `why` saying what failed.
std::unique_ptr<ClamdConnection> clamd_connect(const ClamdEndpoint& endpoint, long long deadline_ms,
                                               std::string* why);

enum class ScanResult { clean, infected, failed };

struct ScanOutcome {
  ScanResult result = ScanResult::failed;
  // infected: the verdict ("<signature> FOUND"); failed: why, worded for the page.
  std::string detail;
  bool timed_out = false;
};

// Streams `body` over `connection` and reads the verdict, all before `deadline_ms`
// (monotonic). `reusable` tells whether the connection is still in a known state afterwards.
ScanOutcome clamd_scan(ClamdConnection& connection, std::string_view body, long long deadline_ms,
                       bool* reusable);

// Scans `body` within `timeout_s` seconds on a pooled connection or a new one, and gives the
// connection back to the pool after a well-formed reply. A pooled connection clamd has closed
// meanwhile (its own idle time-out) is replaced by a new one once, within the same deadline.
ScanOutcome clamav_scan(const ClamdEndpoint& endpoint, std::string_view body, int timeout_s);
