/*
 * Keeps the memory mapping behind one cache object: grows it (anonymous, or shared over the store
 * file after the file is lengthened), maps a stored file read-only, shrinks it and drops it.
 * mapping_take records each new or moved mapping and sets CACHE_MEM; cachemap_unmap reverses that
 * and closes the file. cachemap_memory hears true for a first mapping and false for its removal.
 */
#include "cache/cachemap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "http/connection.h"

namespace {

// Fixes the printed order; CACHE_COND and CACHE_NOSTALE have no entry, so flag_string never names
// them.
constexpr struct {
  unsigned bit;
  const char* name;
} kPrintedFlags[] = {
    {CACHE_WRITING, "CACHE_WRITING"},
    {CACHE_INVALID, "CACHE_INVALID"},
    {CACHE_EXPIRED, "CACHE_EXPIRED"},
    {CACHE_VALIDATE, "CACHE_VALIDATE"},
    {CACHE_PREFETCHED, "CACHE_PREFETCHED"},
    {CACHE_VIOLATION, "CACHE_VIOLATION"},
    {CACHE_OFFLINE, "CACHE_OFFLINE"},
    {CACHE_DISK, "CACHE_DISK"},
    {CACHE_MEM, "CACHE_MEM"},
    {CACHE_CLEAN, "CACHE_CLEAN"},
    {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"},
    {CACHE_DISCARD, "CACHE_DISCARD"},
    {CACHE_FORCE, "CACHE_FORCE"},
};

// Whole steps: 1 gives 65536, 65536 stays 65536, 65537 gives 131072.
size_t rounded_up(size_t n) {
  return (n + CACHE_MAP_STEP - 1) / CACHE_MAP_STEP * CACHE_MAP_STEP;
}

// The mapping size for `wanted` bytes: exactly the announced length when the stored head has
// one that covers them, else whole steps.
size_t mapping_size_for(const CACHEMAP* o, size_t wanted) {
  // A 300-byte head announcing 1000 body bytes gives 1300: wanted 1200 maps exactly 1300, while
  // wanted 1400 (more than announced) falls through to 65536.
  if (o->header != nullptr && (o->header->flags & HEADER_HAS_LENGTH)) {
    size_t announced = o->offset + o->header->content_length;
    if (announced >= wanted && announced > 0) return announced;
  }
  return rounded_up(wanted);
}

// Takes a new or moved mapping of `length` bytes for the object; false (logged) when the system
// gave none.
bool mapping_take(CACHEMAP* o, void* mapped, size_t length) {
  // Read before `data` is replaced, so a mapping that mremap grew or moved does not announce
  // itself again; each true pairs with the false in cachemap_unmap.
  const bool fresh = o->data == nullptr;
  if (mapped == MAP_FAILED) {
    int err = errno;
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map",
           o->key.c_str(), err, std::strerror(err));
    return false;
  }
  o->data = static_cast<char*>(mapped);
  o->mapsize = length;
  o->flags |= CACHE_MEM;
  if (fresh) cachemap_memory.notify(true);
  if (madvise(o->data, o->mapsize, MADV_WILLNEED) != 0) {
    int err = errno;
    putlog(LOG_DEBUG | LOG_CACHE, "%s: [system: madvise:%d:%s] unable to create memory map",
           o->key.c_str(), err, std::strerror(err));
  }
  return true;
}

}  // namespace

ExtensionPoint<void(bool mapped)> cachemap_memory;

CACHEMAP::~CACHEMAP() {
  cachemap_unmap(this);
}

std::string flag_string(const CACHEMAP* object) {
  std::string out;
  for (const auto& flag : kPrintedFlags) {
    if (!(object->flags & flag.bit)) continue;
    if (!out.empty()) out += ", ";
    out += flag.name;
  }
  return out;
}

bool cachemap_resize(CACHEMAP* o, size_t n, bool may_move) {
  if (n == 0) {
    // Shrinking to what is held: the pages past it go back.
    if (o->data == nullptr || o->mapsize <= o->size || o->size == 0) return true;
    // Flags 0 keep the mapping in place; size 70000 in a 131072-byte mapping leaves mapsize 70000.
    void* moved = mremap(o->data, o->mapsize, o->size, 0);
    if (moved == MAP_FAILED) return false;
    o->mapsize = o->size;
    return true;
  }
  if (o->size + n < o->size) return false;  // wraps: no object is that large
  const size_t wanted = o->size + n;
  if (wanted <= o->mapsize) return true;
  const size_t new_size = mapping_size_for(o, wanted);
  // The file is lengthened first, because pages of a shared mapping past the file's end cannot be
  // touched without a bus error.
  if (o->fd >= 0 && ftruncate(o->fd, static_cast<off_t>(new_size)) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_CACHE,
           "%s: [system: ftruncate:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
           o->key.c_str(), err, std::strerror(err), n, o->mapsize, new_size);
    return false;
  }
  void* mapped;
  if (o->data != nullptr) {
    // Without MREMAP_MAYMOVE, a mapping that cannot grow where it is yields MAP_FAILED, and
    // mapping_take then leaves `data` and `mapsize` as they were.
    mapped = mremap(o->data, o->mapsize, new_size, may_move ? MREMAP_MAYMOVE : 0);
  } else if (o->fd >= 0) {
    mapped = mmap(nullptr, new_size, PROT_READ | PROT_WRITE, MAP_SHARED, o->fd, 0);
  } else {
    mapped = mmap(nullptr, new_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  return mapping_take(o, mapped, new_size);
}

bool cachemap_map_file(CACHEMAP* o, int fd, size_t length) {
  if (length == 0) return false;
  // `size` is set only once the mapping exists; the whole file counts as held bytes.
  if (!mapping_take(o, mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0), length)) return false;
  o->size = length;
  return true;
}

void cachemap_unmap(CACHEMAP* o) {
  if (o->data != nullptr) {
    // The steps after this block run even with nothing mapped, so the call still clears CACHE_MEM
    // and closes the file.
    madvise(o->data, o->mapsize, MADV_DONTNEED);
    munmap(o->data, o->mapsize);
    o->data = nullptr;
    cachemap_memory.notify(false);
  }
  o->mapsize = 0;
  o->flags &= ~CACHE_MEM;
  if (o->fd >= 0) {
    close(o->fd);
    o->fd = -1;
  }
}

void cachemap_md5(const CACHEMAP* o, char* out) {
  md5_buffer(o->data, o->data != nullptr ? o->size : 0, out);
}

size_t cachemap_body_size(const CACHEMAP* o) {
  // A 300-byte head in 1300 held bytes gives 1000.
  return (o->data != nullptr && o->size > o->offset) ? o->size - o->offset : 0;
}
