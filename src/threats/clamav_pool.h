// Connections to clamd in session mode, kept between scans so a scan does not pay for a
// connect and a session start: one process-wide pool, bounded to a tenth of the worker
// threads, whose entries idle for 60 seconds are closed by a periodic timer and which is
// emptied whenever the clamav section changes (clamd's address may have changed with it).
// The pool's own mutex guards its list; a connection taken out belongs to the one scan
// using it, and no lock is held while talking to clamd.
#pragma once

#include <ctime>
#include <list>
#include <memory>

#include "core/thread_safety.h"

// One connection to clamd, closed with the object. `sequence` counts the commands sent in the
// session, so a reply can be matched to the command it answers.
struct ClamdConnection {
  int fd = -1;
  unsigned sequence = 0;

  explicit ClamdConnection(int descriptor) : fd(descriptor) {}
  ~ClamdConnection();
  ClamdConnection(const ClamdConnection&) = delete;
  ClamdConnection& operator=(const ClamdConnection&) = delete;
};

// Seconds an idle connection is kept.
constexpr time_t CLAMAV_POOL_IDLE = 60;

class ClamavPool {
 public:
  // The oldest idle connection, or null when there is none.
  std::unique_ptr<ClamdConnection> take() EXCLUDES(mutex_);
  // Keeps an idle connection; when the pool holds its limit (max_threads / 10; 0 means no
  // limit) the oldest is closed to make room.
  void give(std::unique_ptr<ClamdConnection> connection) EXCLUDES(mutex_);
  // Closes every connection (all) or those idle for CLAMAV_POOL_IDLE seconds or more at `now`.
  // Returns how many were closed.
  size_t clean(bool all, time_t now) EXCLUDES(mutex_);
  size_t size() EXCLUDES(mutex_);

 private:
  struct Entry {
    std::unique_ptr<ClamdConnection> connection;
    time_t since = 0;
  };
  Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);  // oldest first
};

ClamavPool& clamav_pool();
// The periodic timer's callback: closes the connections that idled too long.
void clamav_pool_cleanup(void* unused);
