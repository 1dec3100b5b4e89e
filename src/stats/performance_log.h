// The performance log: one process-wide PerformanceLog whose counters the proxy's events feed,
// and a service thread that appends a comma-separated record of them (with process, memory and
// load figures and each figure's change since the last record) every few seconds.
// Locks: each counter is an atomic (a counter is only ever read or changed alone, so a lock per
// counter would buy nothing an atomic does not give, at a higher price); `file_lock_` guards the
// descriptor and the previous record's values that Build keeps for the changes. The check thread's
// stop flag and wake-up are guarded by their own mutex.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/thread_safety.h"

// What the events feed, in the order the record shows them.
enum class PerfCounter {
  connections_handled,  // the newest connection's id: only ever grows
  connections_closed,
  requests_completed,
  clients_in_pool,  // the size after the pool's last pass
  threading_errors,
  new_connections,
  failed_connections,
  connection_pool_hits,
  connection_pool_size,  // the size the server pool last reported
  bytes_in,
  bytes_out,
  cache_objects_created,
  cache_objects_deleted,
  dns_hits,
  dns_misses,
  dns_failures,
};
inline constexpr std::size_t kPerfCounters =
    static_cast<std::size_t>(PerfCounter::dns_failures) + 1;

// The first line of an empty file: the names of the record's 63 fields.
extern const char PERFORMANCE_LEGEND[];
// Seconds between two records.
inline constexpr int PERFORMANCE_LOG_WRITE_INTERVAL = 2;

class PerformanceLog {
 public:
  // `path`: the file to append to; empty: no log (counters still count).
  explicit PerformanceLog(std::string path);
  ~PerformanceLog();
  PerformanceLog(const PerformanceLog&) = delete;
  PerformanceLog& operator=(const PerformanceLog&) = delete;

  void Add(PerfCounter counter, std::uint64_t amount) {
    if (amount != 0) slot(counter).fetch_add(amount, std::memory_order_relaxed);
  }
  void Set(PerfCounter counter, std::uint64_t value) {
    slot(counter).store(value, std::memory_order_relaxed);
  }
  // Keeps the larger of the counter and `value`.
  void Max(PerfCounter counter, std::uint64_t value);
  std::uint64_t Get(PerfCounter counter) const {
    return counters_[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
  }

  // The next record: a line feed, then the 63 fields. Keeps its values for the next changes.
  std::string Build() EXCLUDES(file_lock_);
  // Appends the next record, opening (and on an empty file starting with the legend) the file
  // as needed; failures are logged and cost only this record.
  void Write() EXCLUDES(file_lock_);
  // Renames the file with a time stamp and closes it; the next Write starts a new file.
  void Rotate() EXCLUDES(file_lock_);
  const std::string& path() const { return path_; }

 private:
  std::atomic<std::uint64_t>& slot(PerfCounter counter) {
    return counters_[static_cast<std::size_t>(counter)];
  }
  bool OpenLocked() REQUIRES(file_lock_);
  void CloseLocked() REQUIRES(file_lock_);

  const std::string path_;
  const std::chrono::steady_clock::time_point started_;
  const std::uint64_t total_memory_kb_;
  std::array<std::atomic<std::uint64_t>, kPerfCounters> counters_{};

  Mutex file_lock_;
  int fd_ GUARDED_BY(file_lock_) = -1;
  // Columns 3 to 23 of the last record, and its CPU times (user, system, total).
  std::array<long long, 21> previous_ GUARDED_BY(file_lock_){};
  std::array<double, 3> previous_cpu_ GUARDED_BY(file_lock_){};
};

// The process's log; null until performance_log_init.
PerformanceLog* performance_log();
// Makes the process's log on `path` (the start-up thread, once).
void performance_log_init(const std::string& path);
// Starts the check thread that writes a record every PERFORMANCE_LOG_WRITE_INTERVAL seconds.
void performance_check_start();
// Tells the check thread to end and waits up to `deadline` for it; whether it ended.
bool performance_check_stop(std::chrono::milliseconds deadline);
// The SIGUSR1 action: hands the file over.
void performance_log_rotate();
