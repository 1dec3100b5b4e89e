// Native diagnostic log (putlog), the in-memory log buffer, the access and
// extended log records, and hand-over/compression of full log files.
// Locks: each file has its own Mutex (native, access, extended) guarding its
// descriptor and byte count, held for the whole of a write, a hand-over at the
// size limit and a rotation; LOGBUFFER::lock (read/write) guards the buffer's
// list and counters; the compression queue has its own Mutex, never held while
// a file is compressed.
// putlog takes the buffer lock and the native file lock, one after the other, never nested;
// the line's client id is the thread's own copy (thread_clientid.h), read without a lock.
#pragma once

#include <sys/time.h>

#include <string>
#include <string_view>

#include "core/options.h"
#include "core/thread_safety.h"

// The category and severity bits of putlog's level are the log_level option's (options.h).

// Longest native log line, newline included.
constexpr int LOG_LINE_MAX = 8192;

// Writes one diagnostic line to the native log (and the log buffer, and
// standard output in the foreground). Never fails towards the caller.
void putlog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Whether putlog would write a line of this level anywhere (file, standard output or the log
// buffer). A caller whose arguments cost something to make (a redacted head) asks first, so
// that a line the log level filters out costs nothing.
bool putlog_wanted(int level);
// While on (main turns it on for the start-up and off once the proxy serves), error lines are
// also written to standard error, so that a start that fails says why to whoever started it (a
// daemon keeps its standard error until then).
void log_errors_to_stderr(bool on);

// ---- Log buffer: recent diagnostic lines for the web interface ----

struct LOGBUFFER_ENTRY {
  LOGBUFFER_ENTRY* older;
  LOGBUFFER_ENTRY* newer;
  char* line;  // heap copy (malloc), owned by the entry
};

// Readers walk from `newest` along `older` under a shared lock of `lock`.
struct LOGBUFFER {
  SharedMutex lock;
  int count GUARDED_BY(lock) = 0;  // lines held
  int size GUARDED_BY(lock) = 0;   // most lines kept; 0 disables the buffer
  LOGBUFFER_ENTRY* newest GUARDED_BY(lock) = nullptr;
  LOGBUFFER_ENTRY* oldest GUARDED_BY(lock) = nullptr;

  LOGBUFFER() = default;
  LOGBUFFER(const LOGBUFFER&) = delete;
  LOGBUFFER& operator=(const LOGBUFFER&) = delete;
  ~LOGBUFFER();
};

// A new empty buffer keeping at most `size` lines; null when memory is short.
// Released with logbuffer_destroy (or delete).
LOGBUFFER* logbuffer_create(int size);
void logbuffer_destroy(LOGBUFFER* buffer);
void logbuffer_add(LOGBUFFER* buffer, const char* line);
void logbuffer_resize(LOGBUFFER* buffer, int n);
void logbuffer_clear(LOGBUFFER* buffer);

// ---- Access-log record of one request ----

// How the request was served (`cachecode`); the texts are cachecode()'s.
enum CacheCode : int {
  CACHE_NONE = 0,
  CACHE_HIT = 1,
  CACHE_MISS = 2,
  CACHE_REFRESH_HIT = 3,
  CACHE_REF_FAIL_HIT = 4,
  CACHE_REFRESH_MISS = 5,
  CACHE_CLIENT_REFRESH = 6,
  CACHE_IMS_HIT = 7,
  CACHE_IMS_MISS = 8,
  CACHE_DENIED = 9,
  CACHE_UDP_HIT = 10,
  CACHE_UDP_MISS = 11,
  CACHE_UDP_HIT_OBJ = 12,
  CACHE_UDP_DENIED = 13,
  CACHE_UDP_INVALID = 14,
  CACHE_DNS_FAILED = 15,
  CACHE_CONNECTION_FAILED = 16,
};

// How the upstream was chosen (`peercode`); the texts are peercode()'s. Only the codes this
// proxy sets itself are named.
enum PeerCode : int {
  PEER_NONE = 0,
  PEER_DIRECT = 1,
  PEER_FIRST_PARENT_MISS = 3,
  PEER_SIBLING_HIT = 6,
  PEER_PARENT_HIT = 9,
  PEER_DEFAULT_PARENT = 16,
  PEER_CARP = 20,
};

// The statuses the proxy answers with (and records) itself.
enum HttpStatus : int {
  STATUS_NONE = 0,  // nothing answered: the record is not written
  STATUS_OK = 200,
  STATUS_BAD_REQUEST = 400,
  STATUS_UNAUTHORIZED = 401,
  STATUS_FORBIDDEN = 403,
  STATUS_NOT_FOUND = 404,
  STATUS_METHOD_NOT_ALLOWED = 405,
  STATUS_PROXY_AUTH_REQUIRED = 407,
  STATUS_URI_TOO_LONG = 414,
  STATUS_HEADERS_TOO_LARGE = 431,
  STATUS_INTERNAL_ERROR = 500,
  STATUS_NOT_IMPLEMENTED = 501,
  STATUS_BAD_GATEWAY = 502,
  STATUS_SERVICE_UNAVAILABLE = 503,
  STATUS_GATEWAY_TIMEOUT = 504,
  STATUS_VERSION_NOT_SUPPORTED = 505,
};

// The peer named in the record of an answer the proxy gave itself.
inline constexpr char LOG_PEER_SELF[] = "quorvelin";

class LogEntry {
 public:
  LogEntry();
  ~LogEntry() = default;

  // Starts a new request: start time now, codes and counters 0, the
  // per-request texts "-" (user, agent and referer among them). Client,
  // interface, port and client id belong to the connection and carry over.
  void Reset();

  void set_cachecode(int code) { cache_code_ = code; }
  void set_peercode(int code) { peer_code_ = code; }
  int cachecode_id() const { return cache_code_; }
  int peercode_id() const { return peer_code_; }
  // The proxy itself is the peer: code DIRECT, peer LOG_PEER_SELF.
  void set_peer_self() {
    peer_code_ = PEER_DIRECT;
    peer = LOG_PEER_SELF;
  }
  // An answer the proxy gave itself (a page, a failed upstream connection).
  void set_own_answer(int cache_code, int answered_status) {
    cache_code_ = cache_code;
    set_peer_self();
    status = answered_status;
  }
  // A refusal: TCP_DENIED from the proxy itself, with the status, the filter that refused and
  // its reason. The size is left as it is.
  void set_refused(int refused_status, std::string_view refused_by, std::string_view why) {
    set_own_answer(CACHE_DENIED, refused_status);
    filter = refused_by;
    reason = why;
  }
  // Texts of the codes ("TCP_MISS", "DIRECT", ...).
  const char* cachecode() const;
  const char* peercode() const;

  // One record of the access / extended log, beginning with a newline.
  // Both set `end` to now. Field texts are written with every control character as %XX, and
  // so is every blank, double quote and backslash that could end or open a field: each record
  // keeps its number of fields whatever a client or server sent.
  std::string Build();
  std::string apache_Build();

  // Append the record to the access / extended log; nothing when status is 0.
  void Write();
  void apache_Write();

  std::string client;
  struct timeval start {};
  struct timeval end {};
  int status = 0;
  uint64_t size = 0;  // body bytes sent to the client
  std::string method;
  std::string url;
  std::string user;
  std::string peer;
  std::string mime;
  std::string user_agent;
  std::string referer;
  std::string filter;
  std::string reason;
  std::string profiles;
  std::string interface;
  std::string port;
  unsigned clientid = 0;

 private:
  // Build and apache_Build into `out`, reusing its block.
  void BuildInto(std::string& out);
  void apache_BuildInto(std::string& out);

  int cache_code_ = 0;
  int peer_code_ = 0;
};

// ---- Log files: hand-over, rotation, compression ----

// Closes all three files (synced), and hands them over as at the size limit.
// Then compresses every queued file.
void logrotate();

// Flushes and closes all three files without handing them over; the next
// write reopens and appends. For the orderly stop.
void log_close_files();

// Renames `path` to "<dir>/<YYYYMMDDHHMMSS>-<base>" (local time; a name
// without "/" stays in the current directory). An existing file is never
// replaced: a ".N" suffix is added instead. Returns the new name, or "" when
// nothing was renamed.
std::string time_stamped_rename(const char* path);

// Queues a file for compression (empty names are ignored); returns the
// queue length.
int add_to_ziplist(const std::string& name);
int ziplist_length();

// Compresses the oldest queued file to "<name>.gz" and deletes the original.
// A file that cannot be compressed is logged and dropped from the queue (the
// original stays). Timer callback; the argument is unused.
void zip_files(void* unused);
