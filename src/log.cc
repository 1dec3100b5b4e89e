/*
 * Formats each putlog message onto standard error with a newline, ignoring its level.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>

void putlog(int level, const char* fmt, ...) {
  (void)level;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}
