// Native diagnostic log (putlog), the in-memory log buffer, the access and
// extended log records, and hand-over/compression of full log files.
// Locks: each file has its own mutex (logfile_lock, slogfile_lock,
// elogfile_lock); the buffer has a read/write lock; the compression queue has
// ziplist_lock. None of them is ever held while another is taken.
#pragma once

#include <sys/time.h>

#include <shared_mutex>
#include <string>

// Category and severity bits of putlog's level and of the loglevel mask.
enum : int {
  LOG_REQUEST = 0x1,
  LOG_NETWORK = 0x2,
  LOG_URLFILTER = 0x4,
  LOG_HEADER = 0x8,
  LOG_MIMEFILTER = 0x10,
  LOG_COOKIEFILTER = 0x20,
  LOG_REDIRECT = 0x40,
  LOG_TEMPLATE = 0x80,
  LOG_KEYWORDFILTER = 0x100,
  LOG_REWRITE = 0x200,
  LOG_LIMITS = 0x400,
  LOG_CACHE = 0x800,
  LOG_PREFETCH = 0x1000,
  LOG_ICP = 0x2000,
  LOG_FORWARDING = 0x4000,
  LOG_SYNC = 0x8000,
  LOG_ANTIVIRUS = 0x10000,
  LOG_EXTERNAL = 0x20000,
  LOG_ICAP = 0x40000,
  LOG_DNSBL = 0x80000,
  LOG_URLBL = 0x100000,
  LOG_URLCOMMAND = 0x200000,
  LOG_MODULE = 0x400000,
  LOG_SECURITY = 0x800000,
  LOG_WARNING = 0x1000000,
  LOG_ERROR = 0x2000000,
  LOG_PROFILES = 0x4000000,
  LOG_DEBUG = 0x8000000,
  LOG_VERIFY = 0x10000000,
};

void putlog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
