#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <list>
#include <new>
#include <string_view>

#include "core/global.h"
#include "core/options.h"
#include "core/thread_clientid.h"

namespace {

// ---- small formatting helpers ----

// printf into `out`, replacing what it held; its block is reused when the text fits.
void format_into(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void format_into(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  out.resize(out.capacity());
  // data() has room for size() + 1 bytes, the last for the terminator vsnprintf writes.
  int n = vsnprintf(out.data(), out.size() + 1, fmt, copy);
  va_end(copy);
  if (n > 0 && static_cast<size_t>(n) > out.size()) {
    out.resize(static_cast<size_t>(n));
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
  }
  va_end(ap);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
}

// Local time as `format` gives it, in a block of 64 bytes.
struct LocalTime {
  char text[64];
  LocalTime(time_t when, const char* format) {
    struct tm tm {};
    localtime_r(&when, &tm);
    text[strftime(text, sizeof text, format, &tm)] = '\0';
  }
};

std::string local_time_text(time_t when, const char* format) {
  return LocalTime(when, format).text;
}

// The bytes a logged text may not carry as they are: every control character, and the given
// others. A table, since every byte of every logged field is looked up in it.
class EscapeSet {
 public:
  constexpr explicit EscapeSet(std::string_view also = {}) {
    for (int c = 0; c < 256; ++c) escaped_[c] = c < 0x20 || c == 0x7f;
    for (char c : also) escaped_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(unsigned char c) const { return escaped_[c]; }

 private:
  bool escaped_[256] = {};
};

constexpr EscapeSet kControls;
// What a record field may not hold besides control characters. A field that stands between
// blanks must not hold a blank (nor a quote, which would open a quoted field); a field between
// double quotes must not hold a quote, nor a backslash that a reader would take for the escape
// of the closing quote. Either way one record keeps its number of fields.
constexpr EscapeSet kBareSpecials(" \"\\");
constexpr EscapeSet kQuotedSpecials("\"\\");

// Text from outside (user names decoded from credentials, header values, heads and bodies from
// servers) is logged with every byte of `escaped` written as %XX: it can neither end a line or
// record early and forge the next one, nor carry terminal escapes to whoever reads the log.
// Writes at most `room` bytes, never cutting an escape; returns the bytes written.
size_t escape_text(std::string_view text, char* out, size_t room, const EscapeSet& escaped) {
  static constexpr char hex[] = "0123456789ABCDEF";
  size_t used = 0;
  for (unsigned char c : text) {
    if (!escaped(c)) {
      if (used + 1 > room) break;
      out[used++] = static_cast<char>(c);
      continue;
    }
    if (used + 3 > room) break;
    out[used++] = '%';
    out[used++] = hex[c >> 4];
    out[used++] = hex[c & 0xF];
  }
  return used;
}

// The fields of one record as they go into it: a field without anything to escape as it is,
// one with such characters as an escaped copy kept here (so clean fields cost no copy).
class RecordFields {
 public:
  explicit RecordFields(const EscapeSet& escaped) : escaped_set_(escaped) {}

  const char* operator()(const std::string& value) {
    if (std::none_of(value.begin(), value.end(),
                     [this](char c) { return escaped_set_(static_cast<unsigned char>(c)); }))
      return value.c_str();
    std::string& out = escaped_.emplace_back(value.size() * 3, '\0');
    out.resize(escape_text(value, out.data(), out.size(), escaped_set_));
    return out.c_str();
  }

 private:
  const EscapeSet& escaped_set_;
  std::list<std::string> escaped_;  // stable addresses while the record is made
};

// ---- labels of the native log ----

const char* const category_labels[] = {
    "request: ",     "network: ",     "url filter: ",
    "header: ",      "mime filter: ", "cookie filter: ",
    "redirect: ",    "template: ",    "keyword filter: ",
    "rewriting: ",   "limits: ",      "cache: ",
    "prefetch: ",    "ICP: ",         "forwarding: ",
    "sync: ",        "antivirus: ",   "external: ",
    "ICAP: ",        "dnsbl: ",       "URL blacklist: ",
    "URL command: ", "module: ",      "security: ",
    nullptr,         nullptr,         "profiles: ",
    nullptr,         "verify: ",
};

// The severity prefixes followed by the label of the one remaining category
// bit ("advice: " when none remains, nothing when several do).
std::string line_labels(int level) {
  std::string out;
  if (level & LOG_DEBUG) out += "debug: ";
  if (level & LOG_ERROR) out += "error: ";
  if (level & LOG_WARNING) out += "warn: ";
  unsigned rest =
      static_cast<unsigned>(level) & ~static_cast<unsigned>(LOG_DEBUG | LOG_ERROR | LOG_WARNING);
  if (rest == 0) {
    out += "advice: ";
  } else if ((rest & (rest - 1)) == 0) {
    int bit = __builtin_ctz(rest);
    if (bit < static_cast<int>(std::size(category_labels)) && category_labels[bit] != nullptr)
      out += category_labels[bit];
  }
  return out;
}

// A debug message needs the debug bit in the mask and one of its categories.
bool passes_debug_rule(int level) {
  if (!(level & LOG_DEBUG)) return true;
  return (options().log_level & LOG_DEBUG) && (level & options().log_level & ~LOG_DEBUG);
}

// ---- log files ----

struct LogFileState {
  explicit LogFileState(const char* file_name) : name(file_name) {}
  // One of the option texts, which are filled before any thread runs and never written after,
  // so it is read without the lock. Empty: the file is not configured.
  const char* const name;
  Mutex lock;
  int fd GUARDED_BY(lock) = -1;
  uint64_t size GUARDED_BY(lock) = 0;
};

LogFileState native_log{options().native_log_file};
LogFileState access_log{options().access_log_file};
LogFileState extended_log{options().extended_log_file};

bool write_all(int fd, const char* data, size_t len, size_t* written) {
  *written = 0;
  while (*written < len) {
    ssize_t n = ::write(fd, data + *written, len - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    *written += static_cast<size_t>(n);
  }
  return true;
}

// Opens the file if closed.
bool logfile_open(LogFileState& f) REQUIRES(f.lock) {
  if (f.fd >= 0) return true;
  int fd = ::open(f.name, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat st {};
  f.size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  f.fd = fd;
  return true;
}

void logfile_close(LogFileState& f) REQUIRES(f.lock) {
  if (f.fd < 0) return;
  ::fsync(f.fd);
  ::close(f.fd);
  f.fd = -1;
  f.size = 0;
}

bool limit_reached(const LogFileState& f) REQUIRES(f.lock) {
  return options().log_size_limit > 0 && f.size >= static_cast<uint64_t>(options().log_size_limit);
}

// Closes the file and disposes of it by options().old_logs. `may_log` is false for the native
// log, which cannot report its own failures (putlog takes the native log's lock).
void logfile_handover(LogFileState& f, bool may_log) REQUIRES(f.lock) {
  logfile_close(f);
  if (options().old_logs == 0) {
    ::unlink(f.name);
    return;
  }
  std::string renamed = time_stamped_rename(f.name);
  if (renamed.empty()) {
    int err = errno;
    // The file stays under its own name and keeps growing: nothing is lost.
    if (may_log)
      putlog(LOG_ERROR, "[system: rename:%d:%s], in %s, unable to rename logfile %s", err,
             strerror(err), "logfile_handover", f.name);
    return;
  }
  if (options().old_logs == 1) add_to_ziplist(renamed);
}

// Appends `data` to the file. A failed write only closes the file (the next write reopens
// it), so a log below its limit is never disposed of; reaching the limit hands it over.
void logfile_append(LogFileState& f, const char* data, size_t len, bool may_log) REQUIRES(f.lock) {
  size_t written = 0;
  bool ok = write_all(f.fd, data, len, &written);
  f.size += written;
  if (limit_reached(f))
    logfile_handover(f, may_log);
  else if (!ok)
    logfile_close(f);
}

void record_write(LogFileState& f, const std::string& record, const char* legend,
                  const char* open_error_format, const char* function) EXCLUDES(f.lock) {
  MutexLock guard(f.lock);
  if (f.name[0] == '\0') return;
  if (!logfile_open(f)) {
    int err = errno;
    putlog(LOG_ERROR, open_error_format, err, strerror(err), function, f.name);
    return;
  }
  if (f.size == 0) {
    // A new file starts with its legend, in the same write as its first record.
    std::string data = legend + record;
    logfile_append(f, data.data(), data.size(), true);
    return;
  }
  logfile_append(f, record.data(), record.size(), true);
}

const char* const access_legend =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
const char* const extended_legend =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

// ---- compression queue ----

Mutex ziplist_lock;
std::deque<std::string> zip_list GUARDED_BY(ziplist_lock);

// Compresses `name` into "<name>.gz" and deletes the original only when the
// whole file went into a cleanly closed archive. Logs every failure.
bool compress_file(const std::string& name) {
  FILE* in = std::fopen(name.c_str(), "rbe");
  if (in == nullptr) {
    int err = errno;
    printf("fopen failed to get infile[%s] pointer\n", name.c_str());
    fflush(stdout);
    putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to read log file %s for compression",
           err, strerror(err), "zip_files", name.c_str());
    return false;
  }
  std::string gzname = name + ".gz";
  // "x": an archive already there (an earlier one of the same name) is kept.
  gzFile out = gzopen(gzname.c_str(), "wbex");
  if (out == nullptr) {
    int err = errno;
    printf("fopen failed to get outfile[%s] pointer\n", gzname.c_str());
    fflush(stdout);
    putlog(LOG_ERROR, "[system: gzopen:%d:%s], in %s, unable to create compressed log file %s", err,
           strerror(err), "zip_files", gzname.c_str());
    std::fclose(in);
    return false;
  }
  putlog(LOG_DEBUG, "compressing: log file %s", name.c_str());
  char block[8192];
  bool ok = true;
  size_t n;
  while (ok && (n = std::fread(block, 1, sizeof block, in)) > 0)
    ok = gzwrite(out, block, static_cast<unsigned>(n)) == static_cast<int>(n);
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(gzname.c_str());
    putlog(LOG_ERROR, "in %s, failed to compress log file %s, left uncompressed", "zip_files",
           name.c_str());
    return false;
  }
  putlog(LOG_DEBUG, "generated: compressed log file %s", gzname.c_str());
  ::unlink(name.c_str());
  return true;
}

// Set while this thread holds a buffer's write lock or allocates for it, so
// a line logged from there (an allocation failure, a fatal assertion) does
// not come back into the buffer and deadlock or recurse.
thread_local bool in_logbuffer = false;

struct LogbufferGuard {
  LogbufferGuard() { in_logbuffer = true; }
  ~LogbufferGuard() { in_logbuffer = false; }
};

void logbuffer_free_entry(LOGBUFFER_ENTRY* entry) {
  free(entry->line);
  free(entry);
}

// Unlinks and frees the oldest entry; the caller holds the write lock.
void logbuffer_drop_oldest(LOGBUFFER* buffer) REQUIRES(buffer->lock) {
  LOGBUFFER_ENTRY* victim = buffer->oldest;
  buffer->oldest = victim->newer;
  if (buffer->oldest != nullptr)
    buffer->oldest->older = nullptr;
  else
    buffer->newest = nullptr;
  logbuffer_free_entry(victim);
}

}  // namespace

// ---- putlog ----

bool putlog_wanted(int level) {
  if (!passes_debug_rule(level)) return false;
  if (level == 0 || (level & options().log_level)) return true;
  // Lines the level keeps out of the file still go to the log buffer, debug lines excepted.
  return !(level & LOG_DEBUG) && global.logbuffer != nullptr && !in_logbuffer;
}

namespace {
std::atomic<bool> errors_to_stderr{false};
}  // namespace

void log_errors_to_stderr(bool on) {
  errors_to_stderr.store(on, std::memory_order_relaxed);
}

void putlog(int level, const char* fmt, ...) {
  const bool to_stderr =
      (level & LOG_ERROR) != 0 && errors_to_stderr.load(std::memory_order_relaxed);
  if (!to_stderr && !putlog_wanted(level)) return;

  char message[LOG_LINE_MAX];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  std::string_view text(message, n > 0 ? std::min(static_cast<size_t>(n), sizeof message - 1) : 0);
  // One message is one line, so that every line of the log starts with our own time stamp and
  // client id: a final newline ends it, any other control character is escaped.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (to_stderr) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    if (!putlog_wanted(level)) return;
  }

  char line[LOG_LINE_MAX];
  std::string head = local_time_text(time(nullptr), "%Y %m %d %H:%M:%S");
  char id[24];
  std::snprintf(id, sizeof id, " [%u] ", thread_log_clientid());
  head += id;
  head += line_labels(level);
  size_t len = std::min(head.size(), sizeof line - 1);
  std::memcpy(line, head.data(), len);
  len += escape_text(text, line + len, sizeof line - 1 - len, kControls);
  line[len] = '\0';

  if (!(level & LOG_DEBUG) && global.logbuffer != nullptr && !in_logbuffer)
    logbuffer_add(global.logbuffer, line);

  line[len++] = '\n';

  if (level != 0 && !(level & options().log_level)) return;
  if (options().daemonize == 0) {
    fwrite(line, 1, len, stdout);
    fflush(stdout);
  }
  MutexLock guard(native_log.lock);
  if (native_log.name[0] == '\0' || !logfile_open(native_log)) return;
  logfile_append(native_log, line, len, false);
}

// ---- log buffer ----

LOGBUFFER::~LOGBUFFER() {
  while (oldest != nullptr) {
    LOGBUFFER_ENTRY* next = oldest->newer;
    free(oldest->line);
    free(oldest);
    oldest = next;
  }
  newest = nullptr;
  count = 0;
}

LOGBUFFER* logbuffer_create(int size) {
  auto* buffer = new (std::nothrow) LOGBUFFER;
  if (buffer != nullptr) {
    WriteLock lock(buffer->lock);
    buffer->size = std::max(size, 0);
  }
  return buffer;
}

void logbuffer_destroy(LOGBUFFER* buffer) {
  delete buffer;
}

void logbuffer_add(LOGBUFFER* buffer, const char* line) {
  if (buffer == nullptr || line == nullptr || in_logbuffer) return;
  LogbufferGuard guard;
  {
    ReadLock peek(buffer->lock);
    if (buffer->size == 0) return;
  }
  // Allocated before the lock is taken. Without memory the line is left out of the buffer
  // only: the buffer mirrors recent lines for the web page, the log file still gets it.
  auto* entry = static_cast<LOGBUFFER_ENTRY*>(std::calloc(1, sizeof(LOGBUFFER_ENTRY)));
  char* copy = entry != nullptr ? strdup(line) : nullptr;
  if (copy == nullptr) {
    free(entry);
    return;
  }
  entry->line = copy;

  WriteLock lock(buffer->lock);
  if (buffer->size == 0) {  // disabled meanwhile
    free(entry->line);
    free(entry);
    return;
  }
  entry->older = buffer->newest;
  if (buffer->newest != nullptr) buffer->newest->newer = entry;
  buffer->newest = entry;
  if (buffer->oldest == nullptr) buffer->oldest = entry;
  if (buffer->count >= buffer->size) {
    // Also trims a buffer shrunk below its count by a concurrent resize.
    while (buffer->count > buffer->size - 1) {
      logbuffer_drop_oldest(buffer);
      --buffer->count;
    }
  }
  ++buffer->count;
}

void logbuffer_resize(LOGBUFFER* buffer, int n) {
  if (buffer == nullptr || n < 0) return;
  LogbufferGuard guard;
  WriteLock lock(buffer->lock);
  if (buffer->count > n) {
    while (buffer->count > n) {
      logbuffer_drop_oldest(buffer);
      --buffer->count;
    }
  }
  buffer->size = n;
}

void logbuffer_clear(LOGBUFFER* buffer) {
  if (buffer == nullptr) return;
  LogbufferGuard guard;
  WriteLock lock(buffer->lock);
  while (buffer->oldest != nullptr) logbuffer_drop_oldest(buffer);
  buffer->count = 0;
}

// ---- LogEntry ----

namespace {

const char* const cache_code_texts[] = {
    "TCP_HIT",          "TCP_MISS",
    "TCP_REFRESH_HIT",  "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH",
    "TCP_IMS_HIT",      "TCP_IMS_MISS",
    "TCP_DENIED",       "UDP_HIT",
    "UDP_MISS",         "UDP_HIT_OBJ",
    "UDP_DENIED",       "UDP_INVALID",
    "DNS_FAILED",       "TCP_CONNECTION_FAILED",
};

const char* const peer_code_texts[] = {
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
    "CARP",
};

template <size_t N>
const char* code_text(const char* const (&texts)[N], int code, const char* other) {
  return code >= 1 && code <= static_cast<int>(N) ? texts[code - 1] : other;
}

long elapsed_ms(const struct timeval& from, const struct timeval& to) {
  long long usec = (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000LL +
                   (static_cast<long long>(to.tv_usec) - from.tv_usec);
  return static_cast<long>(usec / 1000);
}

}  // namespace

LogEntry::LogEntry() : client("-"), user("-"), user_agent("-"), referer("-") {
  Reset();
}

void LogEntry::Reset() {
  gettimeofday(&start, nullptr);
  cache_code_ = 0;
  peer_code_ = 0;
  status = 0;
  size = 0;
  method = "-";
  url = "-";
  // Who asked and with which agent is the request's own: a record never names the user or
  // the agent of an earlier request of the connection.
  user = "-";
  user_agent = "-";
  referer = "-";
  peer = "-";
  mime = "-";
  filter = "-";
  reason = "-";
  profiles = "-";
}

const char* LogEntry::cachecode() const {
  return code_text(cache_code_texts, cache_code_, "UNSPECIFIED");
}

const char* LogEntry::peercode() const {
  return code_text(peer_code_texts, peer_code_, "NONE");
}

std::string LogEntry::Build() {
  std::string record;
  BuildInto(record);
  return record;
}

std::string LogEntry::apache_Build() {
  std::string record;
  apache_BuildInto(record);
  return record;
}

void LogEntry::BuildInto(std::string& out) {
  gettimeofday(&end, nullptr);
  RecordFields field(kBareSpecials);
  format_into(out, "\n%lu.%.3lu %ld %s %s/%d %llu %s %s %s %s/%s %s",
              static_cast<unsigned long>(start.tv_sec),
              static_cast<unsigned long>(start.tv_usec / 1000), elapsed_ms(start, end),
              field(client), cachecode(), status, static_cast<unsigned long long>(size),
              field(method), field(url), field(user), peercode(), field(peer), field(mime));
}

void LogEntry::apache_BuildInto(std::string& out) {
  gettimeofday(&end, nullptr);
  LocalTime date(end.tv_sec, "[%d/%b/%Y:%H:%M:%S]");
  RecordFields bare(kBareSpecials);
  RecordFields quoted(kQuotedSpecials);
  format_into(
      out,
      "\n\"%lu.%.3lu-%u-%s-%s\" %ld %s \"%s\" \"%u\" %s \"%s %s\" %d %llu \"%s\" \"%s\" %s \"%s "
      "%s\" \"%s\" \"%s:%s\"",
      static_cast<unsigned long>(start.tv_sec), static_cast<unsigned long>(start.tv_usec / 1000),
      clientid, quoted(interface), quoted(port), elapsed_ms(start, end), bare(client), quoted(user),
      clientid, date.text, quoted(method), quoted(url), status,
      static_cast<unsigned long long>(size), quoted(referer), quoted(user_agent), bare(mime),
      quoted(filter), quoted(reason), quoted(profiles), quoted(interface), quoted(port));
}

void LogEntry::Write() {
  if (status == 0) return;
  // Each worker makes its records in the same block, request after request.
  thread_local std::string record;
  BuildInto(record);
  record_write(access_log, record, access_legend,
               "[system: open64:%d:%s], in %s, unable to open logfile %s", "Write");
}

void LogEntry::apache_Write() {
  if (status == 0) return;
  thread_local std::string record;
  apache_BuildInto(record);
  record_write(extended_log, record, extended_legend,
               "[system: s_open64:%d:%s], in %s, unable to open file %s", "apache_Write");
}

// ---- rotation and compression ----

void logrotate() {
  for (LogFileState* f : {&native_log, &access_log, &extended_log}) {
    MutexLock guard(f->lock);
    if (f->fd >= 0) logfile_handover(*f, f != &native_log);
  }
  while (ziplist_length() > 0) zip_files(nullptr);
}

void log_close_files() {
  for (LogFileState* f : {&native_log, &access_log, &extended_log}) {
    MutexLock guard(f->lock);
    logfile_close(*f);
  }
}

namespace {

// rename() that never replaces an existing file.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: check, then rename (a narrow race only).
  if (::access(to.c_str(), F_OK) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::string time_stamped_rename(const char* path) {
  if (path == nullptr || path[0] == '\0') return "";
  std::string full(path);
  size_t slash = full.rfind('/');
  // "dir/" + "/" + stamp keeps the historic double slash; a bare name stays
  // in the current directory.
  std::string dir = slash == std::string::npos ? "" : full.substr(0, slash + 1) + "/";
  std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
  if (base.empty()) return "";
  std::string stamped = dir + local_time_text(time(nullptr), "%Y%m%d%H%M%S") + "-" + base;
  // Two hand-overs in one second must not overwrite each other.
  for (int n = 0; n < 1000; ++n) {
    std::string target = n == 0 ? stamped : stamped + "." + std::to_string(n);
    if (rename_no_replace(full, target)) return target;
    if (errno != EEXIST) return "";
  }
  return "";
}

int add_to_ziplist(const std::string& name) {
  MutexLock guard(ziplist_lock);
  if (!name.empty()) zip_list.push_back(name);
  return static_cast<int>(zip_list.size());
}

int ziplist_length() {
  MutexLock guard(ziplist_lock);
  return static_cast<int>(zip_list.size());
}

void zip_files(void*) {
  std::string name;
  {
    MutexLock guard(ziplist_lock);
    if (zip_list.empty()) return;
    name = zip_list.front();
  }
  // Done or not, the name leaves the queue: a file that cannot be compressed
  // now would fail on every tick (and stall logrotate's drain loop).
  compress_file(name);
  MutexLock guard(ziplist_lock);
  zip_list.erase(std::remove(zip_list.begin(), zip_list.end(), name), zip_list.end());
}
