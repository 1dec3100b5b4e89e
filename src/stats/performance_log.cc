/*
 * Keeps the process-wide performance log and its service thread. Events bump relaxed atomic
 * counters through Add, Set and Max. The thread started by performance_check_start calls Write
 * once per interval, and Write appends the comma-separated record that Build makes: time stamp,
 * counters, thread states, memory, load and CPU times, then each figure's change since the last
 * record. Build reads the system figures before taking file_lock_, then formats the record under
 * it and stores the values the next deltas need. Rotate renames the file and closes the
 * descriptor, so the next Write starts a fresh file with the legend.
 */
#include "stats/performance_log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/log.h"
#include "core/threads.h"
#include "stats/stat_sets.h"

const char PERFORMANCE_LEGEND[] =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , Client "
    "Connections Closed , Client Transactions Handled , Client Connections in Pool , Spare "
    "Client Threads , Client Threads in Use , Client Threads in Waiting , Threads Starting up , "
    "Threads Reserved for Prefetching , Threading Errors , Outbound Connections created , "
    "Outbound Connections Failed , Outbound Connection Pool Reused , Outbound Connections in "
    "Pool , Bytes in (KBytes) , Bytes Out (KBytes) , Caching Objects Created in Memory , Caching "
    "Objects Removed from Memory , DNS Queries Reused , New DNS Queries , DNS Query failures , "
    "Total System Memory (KBytes) , Free System Memory (KBytes) , Quorvelin Virtual Memory "
    "(KBytes) , Quorvelin Resident Memory (KBytes) , Quorvelin Shared Memory (KBytes) , "
    "Quorvelin Code Memory (KBytes) , Quorvelin Data Memory (KBytes) , Quorvelin Library Memory "
    "(KBytes) , Connections Handled Delta , Connections Closed Delta , Transactions Handled "
    "Delta , Client Pool Delta , Spare Threads Delta , Active Threads Delta , Threads Waiting "
    "Delta , Threads Starting up Delta , Threads Prefetching Delta , Threading Errors Delta , "
    "Outbound Connections created Delta , Outbound Connections Failed Delta , Outbound "
    "Connection Pool Reused Delta , Outbound Connections in Pool Delta , Bytes in (KBytes) Delta "
    ", Bytes Out (KBytes) Delta , Caching Objects Created in Memory Delta , Caching Objects "
    "Removed from Memory Delta , DNS Queries Reused Delta , New DNS Queries Delta , DNS Query "
    "failures Delta, load avg.(1 min), load avg.(5 min), load avg.(15 min), Running Processes, "
    "Waiting Processes, User Time, System Time, Total (user + system) Time , User Time Delta , "
    "System Time Delta , Total Time Delta\n";

namespace {

std::uint64_t page_size() {
  return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A negative page count, which sysconf returns on failure, gives 0; 4096 pages of 4096 bytes give
// 16384.
std::uint64_t pages_kb(long pages) {
  return pages < 0 ? 0 : static_cast<std::uint64_t>(pages) * page_size() / 1024;
}

struct LoadAverage {
  double load[3] = {0, 0, 0};
  unsigned running = 0;
  unsigned waiting = 0;
};

LoadAverage load_average() {
  LoadAverage out;
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen("/proc/loadavg", "r"),
                                                     &std::fclose);
  // Parses a line such as "0.52 0.40 0.31 2/345": three averages, then the numbers before and
  // after the slash go into running and waiting. An unopenable file leaves all zeros, and so does
  // a line yielding fewer than five fields.
  if (file && std::fscanf(file.get(), "%lf %lf %lf %u/%u", &out.load[0], &out.load[1], &out.load[2],
                          &out.running, &out.waiting) != 5)
    out = LoadAverage{};
  return out;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  // Loops until every byte is written and retries a write interrupted by a signal; any other error
  // or a zero-byte write gives false.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends printf-style text to `out`.
void append(std::string& out, const char* format, auto... values) {
  char field[64];
  int n = std::snprintf(field, sizeof field, format, values...);
  // snprintf returns the untruncated length, so at most 63 bytes are appended: a 70-character
  // field keeps its first 63.
  if (n > 0) out.append(field, static_cast<std::size_t>(n) < sizeof field ? n : sizeof field - 1);
}

// Set once by performance_log_init and never deleted.
PerformanceLog* the_log = nullptr;

// The check thread's stop: a flag and a wake-up, and whether the thread still runs.
struct CheckThread {
  Mutex lock;
  std::condition_variable wake;
  bool stop GUARDED_BY(lock) = false;
  bool running GUARDED_BY(lock) = false;
};
CheckThread check;

// Writes one record at once, then one per interval until stop is set. The lock is released around
// Write so performance_check_stop is not held up by file work, and the wait predicate catches a
// stop set before the wait began. On exit the thread clears running and notifies, which ends
// performance_check_stop's wait.
void* performance_check(void*) {
  MutexLock lock(check.lock);
  while (!check.stop) {
    lock.unlock();
    if (the_log != nullptr) the_log->Write();
    lock.lock();
    check.wake.wait_for(lock.native(), std::chrono::seconds(PERFORMANCE_LOG_WRITE_INTERVAL),
                        []() REQUIRES(check.lock) { return check.stop; });
  }
  check.running = false;
  check.wake.notify_all();
  return nullptr;
}

}  // namespace

PerformanceLog::PerformanceLog(std::string path)
    : path_(std::move(path)),
      started_(std::chrono::steady_clock::now()),
      total_memory_kb_(pages_kb(sysconf(_SC_PHYS_PAGES))) {}

PerformanceLog::~PerformanceLog() {
  MutexLock lock(file_lock_);
  CloseLocked();
}

void PerformanceLog::Max(PerfCounter counter, std::uint64_t value) {
  std::atomic<std::uint64_t>& held = slot(counter);
  std::uint64_t now = held.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads `now` on failure, so the loop retries until the held value is at
  // least `value` or the store succeeds: with 5 held, value 9 stores 9 and value 3 changes
  // nothing.
  while (value > now && !held.compare_exchange_weak(now, value, std::memory_order_relaxed)) {
  }
}

std::string PerformanceLog::Build() {
  std::array<std::uint64_t, 7> statm{};
  statm_read(statm, false);
  const auto kb = [&](std::size_t field) { return statm[field] * page_size() / 1024; };

  char stamp[32] = "";
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);

  thread_repo_t threads_by_state{};
  thread_report(&threads_by_state);
  const LoadAverage load = load_average();
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu[3] = {seconds(usage.ru_utime), seconds(usage.ru_stime),
                         seconds(usage.ru_utime) + seconds(usage.ru_stime)};

  // Columns 3 to 23, as the deltas repeat them.
  std::array<long long, 21> current{};
  const auto counter = [this](PerfCounter c) { return static_cast<long long>(Get(c)); };
  current[0] = counter(PerfCounter::connections_handled);
  current[1] = counter(PerfCounter::connections_closed);
  current[2] = counter(PerfCounter::requests_completed);
  current[3] = counter(PerfCounter::clients_in_pool);
  for (int state = 0; state < 5; ++state) current[4 + state] = threads_by_state.count[state];
  current[9] = counter(PerfCounter::threading_errors);
  current[10] = counter(PerfCounter::new_connections);
  current[11] = counter(PerfCounter::failed_connections);
  current[12] = counter(PerfCounter::connection_pool_hits);
  current[13] = counter(PerfCounter::connection_pool_size);
  current[14] = counter(PerfCounter::bytes_in) / 1024;
  current[15] = counter(PerfCounter::bytes_out) / 1024;
  current[16] = counter(PerfCounter::cache_objects_created);
  current[17] = counter(PerfCounter::cache_objects_deleted);
  current[18] = counter(PerfCounter::dns_hits);
  current[19] = counter(PerfCounter::dns_misses);
  current[20] = counter(PerfCounter::dns_failures);
  const auto is_thread_count = [](std::size_t i) { return i >= 4 && i <= 8; };

  // Each record starts with a line feed instead of ending with one, so the file's last line has no
  // line feed after it.
  std::string record = "\n";
  record.reserve(512);
  append(record, "%s,", stamp);
  MutexLock lock(file_lock_);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  // Elapsed is 0 whenever no descriptor is open, which includes the first record after start or
  // after Rotate, since Write builds the record before it opens the file.
  append(record, "%llu,", fd_ < 0 ? 0ULL : static_cast<unsigned long long>(elapsed.count()));
  for (std::size_t i = 0; i < current.size(); ++i)
    append(record, is_thread_count(i) ? "%u," : "%llu,", current[i]);
  append(record, "%llu,", static_cast<unsigned long long>(total_memory_kb_));
  append(record, "%llu,", static_cast<unsigned long long>(pages_kb(sysconf(_SC_AVPHYS_PAGES))));
  // statm: size, resident, shared, text, library, data; shown as virtual, resident, shared,
  // code, data, library.
  for (std::size_t field : {0, 1, 2, 3, 5, 4}) append(record, "%" PRIu64 ",", kb(field));
  for (std::size_t i = 0; i < current.size(); ++i) {
    // Each delta is current minus the last record: 1200 handled connections after 1150 gives 50.
    // The first record's previous values are zero, so its deltas equal its values, and counters
    // changed by Set can drop and give negative deltas.
    const long long delta = current[i] - previous_[i];
    if (is_thread_count(i))
      append(record, "%ld,", static_cast<long>(delta));
    else
      append(record, "%lld,", delta);
  }
  for (double figure : load.load) append(record, "%.2f,", figure);
  append(record, "%u,%u,", load.running, load.waiting);
  for (double figure : cpu) append(record, "%.6f,", figure);
  append(record, "%.6f,%.6f,%.6f", cpu[0] - previous_cpu_[0], cpu[1] - previous_cpu_[1],
         cpu[2] - previous_cpu_[2]);
  previous_ = current;
  for (std::size_t i = 0; i < 3; ++i) previous_cpu_[i] = cpu[i];
  return record;
}

bool PerformanceLog::OpenLocked() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    putlog(LOG_ERROR, "failed to open %s", path_.c_str());
    return false;
  }
  struct stat st {};
  // The legend goes only into an empty file; if it cannot be written, the descriptor is closed so
  // the next Write tries again.
  if (fstat(fd_, &st) == 0 && st.st_size == 0 && !write_all(fd_, PERFORMANCE_LEGEND)) {
    putlog(LOG_ERROR, "failed to write into %s", path_.c_str());
    CloseLocked();
    return false;
  }
  return true;
}

void PerformanceLog::CloseLocked() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void PerformanceLog::Write() {
  // With no path, nothing is built, so the previous values stay untouched and the counters only
  // count.
  if (path_.empty()) return;
  // Build takes file_lock_ itself, so it runs before Write takes the lock.
  const std::string record = Build();
  MutexLock lock(file_lock_);
  if (!OpenLocked()) return;
  if (!write_all(fd_, record)) {
    putlog(LOG_ERROR, "failed to write into %s", path_.c_str());
    // A failed write closes the descriptor, and the next Write reopens the path.
    CloseLocked();
  }
}

void PerformanceLog::Rotate() {
  if (path_.empty()) return;
  MutexLock lock(file_lock_);
  // The writer keeps appending through its descriptor until the rename is done, so no record
  // is lost between the old file and the new one.
  time_stamped_rename(path_.c_str());
  // After fsync and close, the next Write opens the path anew, creating a file that gets the
  // legend.
  if (fd_ >= 0) {
    fsync(fd_);
    CloseLocked();
  }
}

PerformanceLog* performance_log() {
  return the_log;
}

void performance_log_init(const std::string& path) {
  // Later calls keep the first log, whatever their path.
  if (the_log == nullptr) the_log = new PerformanceLog(path);  // lives as long as the process
}

void performance_check_start() {
  {
    MutexLock lock(check.lock);
    // running is set before the thread exists, so a second start returns here; when thread
    // creation fails, it is cleared again so a later start can retry.
    if (check.running) return;
    check.stop = false;
    check.running = true;
  }
  if (thread_create_internal(performance_check, nullptr) < 0) {
    MutexLock lock(check.lock);
    check.running = false;
  }
}

bool performance_check_stop(std::chrono::milliseconds deadline) {
  MutexLock lock(check.lock);
  check.stop = true;
  check.wake.notify_all();
  // Gives false if the thread has not cleared running within the deadline; when the thread never
  // ran, running is already false and the answer is true at once.
  return check.wake.wait_for(lock.native(), deadline,
                             []() REQUIRES(check.lock) { return !check.running; });
}

void performance_log_rotate() {
  if (the_log != nullptr) the_log->Rotate();
}
