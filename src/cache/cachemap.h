// One cache object, CACHEMAP: the stored response head followed by its body in one memory
// mapping (anonymous for an object kept in memory only, a shared mapping of its store file for an
// object on disk), with the times and freshness parameters the cache keeps for it. The functions
// here work on a single object: mapping, growing, unmapping and its checksum. No lock of their own:
// every field of every object is guarded by the cache's one mutex (CacheSection), which callers
// hold.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "base/md5.h"
#include "core/extension_point.h"
#include "http/connection.h"

class Store;

// CACHEMAP.flags bits; the named ones are printed by flag_string in this order.
enum : unsigned {
  CACHE_WRITING = 0x1,       // a connection is still adding bytes
  CACHE_INVALID = 0x2,       // never served; removed as soon as nobody holds it
  CACHE_EXPIRED = 0x4,       // stale by the freshness rules
  CACHE_VALIDATE = 0x8,      // the latest request asked for revalidation
  CACHE_PREFETCHED = 0x10,   // stored by prefetching; not replaced within the prefetch window
  CACHE_VIOLATION = 0x20,    // the response said no-cache
  CACHE_OFFLINE = 0x40,      // opened in offline mode
  CACHE_DISK = 0x80,         // has a file in a disk store
  CACHE_MEM = 0x100,         // `data` is mapped
  CACHE_COND = 0x200,        // `cond` exists (not printed)
  CACHE_CLEAN = 0x400,       // its body was scanned and found clean when it was stored
  CACHE_BUFFERWAIT = 0x800,  // a buffered download is in progress
  CACHE_DISCARD = 0x1000,    // a buffering object, dropped 60 seconds after it was stored
  CACHE_FORCE = 0x2000,      // kept whatever the rules, the size limit and the cacheability say
  // Not printed, not kept in journals: recomputed from the stored head whenever it is read.
  CACHE_NOSTALE = 0x4000,  // must-revalidate / proxy-revalidate: never served stale
};

// Seconds a CACHE_DISCARD object is kept after it was stored.
constexpr time_t CACHE_DISCARD_AFTER = 60;
// Mappings of objects without an announced length grow in steps of this many bytes.
constexpr size_t CACHE_MAP_STEP = 65536;

struct CACHEMAP : CacheHandle {
  CACHEMAP() = default;
  ~CACHEMAP();
  CACHEMAP(const CACHEMAP&) = delete;
  CACHEMAP& operator=(const CACHEMAP&) = delete;

  std::unique_ptr<std::condition_variable> cond;  // readers wait here while it is written
  int fd = -1;                                    // the store file while it is open
  std::string key;                                // the request URL, compared exactly
  char* data = nullptr;                           // stored head text, then the body
  int refcount = 0;                               // connections holding the object
  size_t size = 0;                                // bytes held (head and body)
  size_t mapsize = 0;                             // bytes mapped (>= size)
  size_t offset = 0;                              // length of the stored head = body start
  unsigned flags = 0;
  std::unique_ptr<HEADER> header;  // the stored head, parsed
  Store* store = nullptr;          // the disk store holding the file; null: memory only
  char md5[MD5_HEX_SIZE] = "0";    // checksum of the stored bytes, or "0"
  time_t atime = 0;                // last access
  time_t mtime = 0;                // stored or last validated
  time_t expires = 0;              // when it turns stale by its own expiry; 0 none
  time_t lmexpires = 0;            // when it turns stale by the Last-Modified heuristic; 0 none
  time_t lastmod = 0;              // Last-Modified of the stored response; 0 none
  time_t date = 0;                 // Date of its latest response or validation; 0: from the head
  // What check_header read from the stored head, valid while `freshness_known` and the store
  // time and date it was read for are unchanged.
  bool freshness_known = false;
  time_t known_mtime = 0;
  time_t known_date = 0;
  long initial_age = 0;  // the age the response already had when it arrived
  // A head that replaced the mapped one when the origin confirmed the copy with new fields;
  // served in its place. Empty: the head at the start of `data` is the current one.
  std::string head_text;
  // The store file's length once it was rewritten with `head_text` while the old mapping was
  // still held; 0: the file is the mapping. The next load maps the rewritten file.
  size_t disk_size = 0;
  // When the one revalidation allowed at a time in the background must have ended; 0: none runs.
  time_t background_until = 0;
  unsigned lm_minimum = 0;
  unsigned maximum_age = 0;
  unsigned heuristic_maximum_age = 0;
  unsigned lm_factor = 0;
};

// The printed names of the object's flags, joined by ", ".
std::string flag_string(const CACHEMAP* object);

// Grows the mapping so that n more bytes fit after `size` (n 0: shrinks the mapping to `size`;
// the file keeps its length). False when the memory or the file cannot grow; the object is left
// as it was. `may_move` false refuses to move a mapping that readers may be sending from.
bool cachemap_resize(CACHEMAP* object, size_t n, bool may_move);
// Maps a store file read-only and whole; false when it cannot be mapped.
bool cachemap_map_file(CACHEMAP* object, int fd, size_t length);
// Drops the mapping and closes the file; the file itself stays.
void cachemap_unmap(CACHEMAP* object);
// Told when an object's body comes into memory (true) and leaves it (false), for the
// performance log. Called with the cache's mutex held: a function added here takes no lock.
extern ExtensionPoint<void(bool mapped)> cachemap_memory;
// MD5 of all stored bytes, head and body.
void cachemap_md5(const CACHEMAP* object, char* out);
// The body bytes held (size - offset), 0 when nothing is mapped.
size_t cachemap_body_size(const CACHEMAP* object);
