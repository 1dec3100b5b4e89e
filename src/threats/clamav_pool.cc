#include "threats/clamav_pool.h"

#include <unistd.h>

#include <utility>

#include "core/log.h"
#include "core/options.h"

ClamdConnection::~ClamdConnection() {
  if (fd >= 0) close(fd);
}

std::unique_ptr<ClamdConnection> ClamavPool::take() {
  MutexLock guard(mutex_);
  if (entries_.empty()) return nullptr;
  putlog(LOG_DEBUG | LOG_ANTIVIRUS, "clamav: clamav pool size: %zu", entries_.size());
  std::unique_ptr<ClamdConnection> connection = std::move(entries_.front().connection);
  entries_.pop_front();
  return connection;
}

void ClamavPool::give(std::unique_ptr<ClamdConnection> connection) {
  if (connection == nullptr) return;
  // Idle connections grow with the scans running at once, which the worker threads bound.
  const size_t limit = static_cast<size_t>(options().max_threads / 10);
  MutexLock guard(mutex_);
  putlog(LOG_DEBUG | LOG_ANTIVIRUS, "clamav: stream pool size: %zu", entries_.size());
  while (limit > 0 && entries_.size() >= limit) entries_.pop_front();
  entries_.push_back({std::move(connection), time(nullptr)});
}

size_t ClamavPool::clean(bool all, time_t now) {
  MutexLock guard(mutex_);
  const size_t before = entries_.size();
  entries_.remove_if(
      [&](const Entry& entry) { return all || now - entry.since >= CLAMAV_POOL_IDLE; });
  const size_t removed = before - entries_.size();
  putlog(removed > 0 ? LOG_ANTIVIRUS : LOG_DEBUG | LOG_ANTIVIRUS,
         "ClamAV: removed %zu of %zu idle connections", removed, before);
  return removed;
}

size_t ClamavPool::size() {
  MutexLock guard(mutex_);
  return entries_.size();
}

ClamavPool& clamav_pool() {
  static ClamavPool pool;
  return pool;
}

void clamav_pool_cleanup(void*) {
  clamav_pool().clean(false, time(nullptr));
}
