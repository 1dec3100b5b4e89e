// Memory guards (xmalloc and friends), the out-of-memory handler and the
// fatal-assertion procedure that ends the process through the orderly stop.
#pragma once

#include <cstddef>

char* xmalloc(unsigned size);
char* xrealloc(void* block, unsigned size);
char* xstrdup(const char* s);
char* xstrndup(const char* s, unsigned n);

// Installed with std::set_new_handler first thing in main.
[[noreturn]] void out_of_memory();

// Logs "System Unstable: Please Restart", the assertion line naming unit,
// line and function, then the optional detail line; tells standard output and
// runs the orderly stop. `unit` is the source unit without extension, as
// "src/mem".
[[noreturn]] void fatal_assertion(const char* unit, int line, const char* function,
                                  const char* fmt = nullptr, ...)
    __attribute__((format(printf, 4, 5)));

#define FATAL_ASSERT(unit, ...) fatal_assertion(unit, __LINE__, __func__, ##__VA_ARGS__)
