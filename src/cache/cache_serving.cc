// Serving a stored copy: sending its body (whole or a range) and its head, the hit checks and
// revalidation results, and the status line a stored answer carries.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/filebuf.h"
#include "cache/background.h"
#include "cache/cache_section.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"

namespace {

// How long a reader waits for a writer that adds nothing, at the least.
constexpr int kReaderWaitMin = 30;

// Writes all bytes, blocking within the socket's send time-out; false when the socket failed.
bool socket_send_all(Socket* socket, const char* bytes, size_t len) {
  socket->Blocking(true);
  if (socket->Frozen()) {
    // The head waits in the socket's queue for a small body: both leave in one send.
    socket->Write(bytes, static_cast<int>(len));
    return socket->Flush() == 0 && !socket->failed;
  }
  // What the socket still queues goes first, so the body is sent straight from the mapping
  // instead of being appended to the queue.
  if (socket->Flush() != 0 || socket->failed) return false;
  while (len > 0) {
    const int piece = static_cast<int>(std::min<size_t>(len, INT_MAX / 2));
    int k = socket->Write(bytes, piece);
    if (k < 0) {
      // The rest was queued (or the socket failed): Flush tells which.
      return socket->Flush() == 0 && !socket->failed;
    }
    bytes += k;
    len -= static_cast<size_t>(k);
    if (k < piece) {
      // The remainder of this piece went to the socket's queue.
      if (socket->Flush() != 0 || socket->failed) return false;
      bytes += piece - k;
      len -= static_cast<size_t>(piece - k);
    }
  }
  return !socket->failed;
}

int reader_wait_seconds(const CONNECTION_T* c) {
  return std::max(kReaderWaitMin, c != nullptr ? c->timeout : 0);
}

// Writes `head` and then `len` body bytes as the whole of a new file; false (errno set) when it
// could not be.
bool file_write_whole(const std::string& path, std::string_view head, const char* body,
                      size_t len) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = true;
  const std::pair<const char*, size_t> parts[] = {{head.data(), head.size()}, {body, len}};
  for (auto [bytes, left] : parts) {
    while (written && left > 0) {
      const ssize_t k = write(fd, bytes, left);
      if (k < 0 && errno == EINTR) continue;
      written = k > 0;
      if (written) {
        bytes += k;
        left -= static_cast<size_t>(k);
      }
    }
  }
  const int err = errno;
  close(fd);
  errno = err;
  return written;
}

}  // namespace

// ---------------------------------------------------------------- reading

long CacheSection::send(CACHEMAP* o, CONNECTION_T* c, Flow flow) {
  Socket* socket = flow == Flow::to_server ? c->server.get() : c->client.get();
  if (socket == nullptr || o == nullptr) return -1;
  MutexLock lock(mutex_);
  if (o->data == nullptr && !(o->flags & CACHE_WRITING)) return 0;
  if (!(o->flags & CACHE_WRITING)) return send_part_locked(o, socket, 0, SIZE_MAX);
  putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written: %s", o->key.c_str());
  const auto idle = std::chrono::seconds(reader_wait_seconds(c));
  size_t sent = o->offset;
  for (;;) {
    if (o->flags & CACHE_INVALID) return -1;
    if (o->data != nullptr && o->size > sent) {
      const char* from = o->data + sent;
      const size_t len = o->size - sent;
      lock.unlock();
      const bool ok = socket_send_all(socket, from, len);
      lock.lock();
      if (!ok) return -1;
      sent += len;
      continue;
    }
    if (!(o->flags & CACHE_WRITING)) break;
    if (o->cond == nullptr || !o->cond->wait_for(lock.native(), idle, [o, sent] {
          return (o->flags & (CACHE_INVALID)) || !(o->flags & CACHE_WRITING) || o->size > sent;
        })) {
      putlog(LOG_WARNING | LOG_CACHE, "gave up waiting for %s after %ld seconds", o->key.c_str(),
             static_cast<long>(idle.count()));
      return -1;
    }
  }
  if (o->flags & CACHE_INVALID) return -1;
  return static_cast<long>(sent - o->offset);
}

long CacheSection::send_part(CACHEMAP* o, CONNECTION_T* c, size_t from, size_t length) {
  if (c->client == nullptr || o == nullptr) return -1;
  MutexLock lock(mutex_);
  if (o->data == nullptr || (o->flags & CACHE_WRITING)) return -1;
  return send_part_locked(o, c->client.get(), from, length);
}

long CacheSection::send_part_locked(CACHEMAP* o, Socket* socket, size_t from, size_t length) {
  const size_t body = cachemap_body_size(o);
  if (from >= body) return 0;
  const char* bytes = o->data + o->offset + from;
  const size_t len = std::min(length, body - from);
  // The reference keeps the mapping while it is sent without the lock.
  ++o->refcount;
  mutex_.unlock();
  socket->NoDelay(true);
  const bool sent = socket_send_all(socket, bytes, len);
  mutex_.lock();
  --o->refcount;
  return sent ? static_cast<long>(len) : -1;
}

bool CacheSection::read_filebuf(CACHEMAP* o, CONNECTION_T* c, Filebuf* into) {
  MutexLock lock(mutex_);
  if (o->flags & CACHE_WRITING) {
    putlog(LOG_DEBUG | LOG_CACHE, "reading file while being written: %s", o->key.c_str());
    const auto idle = std::chrono::seconds(reader_wait_seconds(c));
    size_t seen = o->size;
    while ((o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID)) {
      if (o->cond == nullptr) return false;
      if (!o->cond->wait_for(lock.native(), idle, [o, seen] {
            return !(o->flags & CACHE_WRITING) || (o->flags & CACHE_INVALID) || o->size > seen;
          }))
        return false;
      seen = o->size;
    }
  }
  if ((o->flags & CACHE_INVALID) || o->data == nullptr) return false;
  if (o->size > o->offset)
    into->Add(o->data + o->offset, static_cast<unsigned>(o->size - o->offset));
  return true;
}

bool CacheSection::cachemap_headers(CACHEMAP* o, std::string* into) {
  MutexLock guard(mutex_);
  if (o->data == nullptr || o->offset == 0) return false;
  if (!o->head_text.empty()) {
    *into = o->head_text;
  } else {
    into->assign(o->data, o->offset);
  }
  return true;
}

std::unique_ptr<HEADER> CacheSection::stored_head(CACHEMAP* o) {
  std::string text;
  if (!cachemap_headers(o, &text)) return nullptr;
  return std::unique_ptr<HEADER>(http_header_parse_response(text));
}

size_t CacheSection::get_cachemap_size(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return cachemap_body_size(o);
}

time_t CacheSection::get_mtime(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return o->mtime;
}

void CacheSection::read_locked(CACHEMAP* o, const std::function<void(const CACHEMAP&)>& read) {
  MutexLock guard(mutex_);
  read(*o);
}

unsigned CacheSection::flag_get(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return o->flags;
}

unsigned CacheSection::flag_set(CACHEMAP* o, unsigned bits) {
  MutexLock guard(mutex_);
  return o->flags |= bits;
}

unsigned CacheSection::flag_unset(CACHEMAP* o, unsigned bits) {
  MutexLock guard(mutex_);
  return o->flags &= ~bits;
}

int CacheSection::refcount(CACHEMAP* o) {
  MutexLock guard(mutex_);
  if (o->refcount == 1) o->flags |= CACHE_INVALID;
  return o->refcount;
}

bool CacheSection::exists(const std::string& key) {
  MutexLock guard(mutex_);
  return find_unlocked(key) != nullptr;
}

void CacheSection::validated(CACHEMAP* o, time_t date, const std::string* head) {
  MutexLock lock(mutex_);
  confirm_locked(o, date, head);
}

void CacheSection::confirm_locked(CACHEMAP* o, time_t date, const std::string* head) {
  const time_t now = now_s();
  o->flags &= ~CACHE_VALIDATE;
  o->date = date != 0 ? std::min(date, now) : now;
  const bool rewrite = head != nullptr && !(o->flags & (CACHE_WRITING | CACHE_INVALID)) &&
                       head_replace_unlocked(o, *head);
  touch_unlocked(o, true, true);
  check_header(o, now);
  if (rewrite) head_persist_locked(o);
}

bool CacheSection::stale_usable(CACHEMAP* o, const HEADER* request, StaleUse use) {
  MutexLock guard(mutex_);
  return stale_use_allowed(request, o, now_s(), use);
}

std::unique_ptr<HEADER> CacheSection::stored_head_locked(CACHEMAP* o) {
  MutexLock lock(mutex_);
  if (o->header == nullptr) return nullptr;
  return std::make_unique<HEADER>(*o->header);
}

bool CacheSection::head_replace_unlocked(CACHEMAP* o, const std::string& text) {
  if (o->data == nullptr || o->header == nullptr) return false;
  std::unique_ptr<HEADER> parsed(http_header_parse_response(text));
  if (parsed == nullptr) return false;
  // The body is the one stored: its length is what the head says.
  parsed->content_length = cachemap_body_size(o);
  parsed->flags |= HEADER_HAS_LENGTH;
  parsed->chunked = 0;
  o->header = std::move(parsed);
  o->head_text = text;
  o->freshness_known = false;
  return o->store != nullptr && (o->flags & CACHE_DISK);
}

void CacheSection::head_persist_locked(CACHEMAP* o) {
  static std::atomic<unsigned> rewrites{0};
  Store* store = o->store;
  const std::string head = o->head_text;
  const std::string path = store_object_path(store->directory, o->key);
  const std::string temp = path + ".new" + std::to_string(++rewrites);
  const char* body = o->data + o->offset;
  const size_t body_size = cachemap_body_size(o);
  // The reference keeps the mapping while the file is written without the lock; the body of a
  // complete object never changes.
  ++o->refcount;
  mutex_.unlock();
  const bool written = file_write_whole(temp, head, body, body_size);
  const int err = errno;
  mutex_.lock();
  // Only the latest head of the object as it still is takes the file's name; readers still
  // sending from the old file's mapping keep it, the rename replaces the name only.
  const bool current = written && o->store == store && (o->flags & CACHE_DISK) &&
                       !(o->flags & CACHE_INVALID) && o->head_text == head;
  if (!current || rename(temp.c_str(), path.c_str()) != 0) {
    if (!written || current)
      putlog(LOG_ERROR | LOG_CACHE, "store: %s: the updated head of %s was not written [%d:%s]",
             store->directory.c_str(), o->key.c_str(), err, std::strerror(err));
    unlink(temp.c_str());
  } else {
    const size_t old_size = o->disk_size != 0 ? o->disk_size : o->size;
    o->disk_size = head.size() + body_size;
    store->used = store->used - std::min<uint64_t>(store->used, old_size) + o->disk_size;
    // The checksum is of the file's bytes: the next load computes it again.
    std::snprintf(o->md5, sizeof o->md5, "0");
    journal_add_unlocked(o);
  }
  close_unlocked(o, false);
}

bool CacheSection::check(const HEADER* request, CACHEMAP* o) {
  MutexLock guard(mutex_);
  if (request == nullptr || (o->flags & CACHE_PREFETCHED)) return false;
  if (!request->cache_control.empty())
    putlog(LOG_DEBUG | LOG_CACHE, "request cache-control header: %s",
           request->cache_control.c_str());
  const bool stale = request_wants_validation(request, o, now_s());
  if (stale) o->flags |= CACHE_VALIDATE;
  return stale;
}

CacheSection::HitCheck CacheSection::hit_check(HEADER* request, CACHEMAP* o, bool offline) {
  MutexLock guard(mutex_);
  HitCheck hit;
  if (o->flags & CACHE_BUFFERWAIT) {
    hit.bufferwait = true;
    return hit;
  }
  const HEADER* stored = o->header.get();
  // A request with credentials gets only what its response let be shared with them.
  hit.variant = stored != nullptr && variant_matches(request, stored) &&
                (request->authorization.empty() || shared_with_credentials(stored));
  if (!hit.variant) return hit;
  const time_t now = now_s();
  hit.client_match = !(o->flags & CACHE_WRITING) && client_validator_matches(request, stored);
  if (!offline && !(o->flags & CACHE_PREFETCHED) && request_wants_validation(request, o, now)) {
    // Stale, and only that: where the response allows it, this request is answered at once and
    // the origin asked meanwhile, by one revalidation at a time.
    if (!client_wants_validation(request, o, now) && !(o->flags & CACHE_WRITING) &&
        background_revalidation_possible(request) &&
        stale_use_allowed(request, o, now, StaleUse::while_revalidating)) {
      hit.background = true;
      if (o->background_until < now) {
        o->background_until = now + BACKGROUND_REVALIDATION_DEADLINE;
        hit.background_token = o->background_until;
      }
      return hit;
    }
    o->flags |= CACHE_VALIDATE;
    hit.revalidate = true;
    revalidation_headers(request, stored);
    return hit;
  }
  return hit;
}

void CacheSection::background_done(const std::string& key, time_t token, const HEADER& request,
                                   const HEADER* answer) {
  MutexLock lock(mutex_);
  CACHEMAP* o = find_unlocked(key);
  if (o == nullptr || o->background_until != token || (o->flags & (CACHE_INVALID | CACHE_WRITING)))
    return;
  o->background_until = 0;
  if (answer == nullptr || answer->code >= 500 || answer->code < 200) return;
  if (answer->code != 304 || o->header == nullptr || o->data == nullptr) {
    // Changed (or gone): the new version is fetched by the next request that wants it.
    ++o->refcount;
    invalidate_unlocked(o);
    return;
  }
  const std::string head = updated_head_text(&request, o->header.get(), answer);
  confirm_locked(o, response_date(answer, now_s()), &head);
}

CacheSection::HitFacts CacheSection::hit_facts(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return {cache_current_age(o, now_s()), o->flags, cachemap_body_size(o)};
}

long CacheSection::current_age(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return cache_current_age(o, now_s());
}

void CacheSection::send_status(CONNECTION_T* c, CACHEMAP* o) {
  std::string transferred;
  std::string mtime;
  std::string size = "0";
  {
    MutexLock guard(mutex_);
    transferred = std::to_string(cachemap_body_size(o));
    mtime = std::to_string(static_cast<long>(o->mtime));
    if (o->header != nullptr && (o->header->flags & HEADER_HAS_LENGTH))
      size = std::to_string(o->header->content_length);
  }
  variable_set(c, "TRANSFERRED", transferred);
  variable_set(c, "MTIME", mtime);
  variable_set(c, "SIZE", size);
  template_send(c, "downloading", 200);
}
