#include "sanitizer_options.h"

#include <cstdlib>

namespace qvtest {

SanitizerQuarantineOff::SanitizerQuarantineOff() {
  const char* old = std::getenv("ASAN_OPTIONS");
  had_ = old != nullptr;
  if (had_) saved_ = old;
  setenv("ASAN_OPTIONS", (had_ ? saved_ + ":" : "").append("quarantine_size_mb=0").c_str(), 1);
}

SanitizerQuarantineOff::~SanitizerQuarantineOff() {
  if (had_)
    setenv("ASAN_OPTIONS", saved_.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
}

}  // namespace qvtest
