#include "core/mem.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/signals.h"

char* xmalloc(unsigned size) {
  if (size == 0) FATAL_ASSERT("src/mem");
  void* block = std::calloc(1, size);
  if (block == nullptr) {
    int err = errno;
    putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", err,
           strerror(err), "xmalloc");
  }
  return static_cast<char*>(block);
}

char* xrealloc(void* block, unsigned size) {
  if (size == 0) FATAL_ASSERT("src/mem");
  void* grown = std::realloc(block, size);
  if (grown == nullptr) {
    int err = errno;
    putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %u memory", err,
           strerror(err), "xrealloc", size);
    return nullptr;
  }
  if (block == nullptr) std::memset(grown, 0, size);
  return static_cast<char*>(grown);
}

char* xstrdup(const char* s) {
  if (s == nullptr) return nullptr;
  size_t len = std::strlen(s);
  // The size is an unsigned: a longer string would get a truncated block.
  if (len >= UINT_MAX) {
    putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", ENOMEM,
           strerror(ENOMEM), "xstrdup");
    return nullptr;
  }
  char* copy = xmalloc(static_cast<unsigned>(len + 1));
  if (copy != nullptr) std::memcpy(copy, s, len);
  return copy;
}

char* xstrndup(const char* s, unsigned n) {
  if (s == nullptr) return nullptr;
  size_t len = strnlen(s, n);
  char* copy = xmalloc(static_cast<unsigned>(len + 1));
  if (copy != nullptr) std::memcpy(copy, s, len);
  return copy;
}

void out_of_memory() {
  putlog(LOG_ERROR, "Out of memory: %s:%d in function %s", "src/mem", __LINE__, "out_of_memory");
  std::abort();
}

void fatal_assertion(const char* unit, int line, const char* function, const char* fmt, ...) {
  char detail[1024] = "";
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
  }
  putlog(0, "System Unstable: Please Restart");
  putlog(0, "ASSERTION: %s:%d in function %s", unit, line, function);
  if (detail[0] != '\0') putlog(0, "%s", detail);
  std::fputs("\nSystem Unstable: Please Restart\n", stdout);
  std::fflush(stdout);
  // Whoever started the process reads why on standard error (a daemon keeps it until its
  // start-up is done).
  std::fprintf(stderr, "System Unstable: Please Restart\n%s%s", detail, detail[0] ? "\n" : "");
  std::fflush(stderr);
  stop_after_failure();
}
