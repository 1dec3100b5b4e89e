// Options the tests give the address sanitizer of a daemon they start: set in this process's
// environment for the life of the object, which the daemon inherits. No shared state beyond the
// environment, which only the test thread changes.
#pragma once

#include <string>

namespace qvtest {

// The address sanitizer keeps freed blocks back (up to 256 MB) to catch their later use, so
// under it resident memory tells nothing of what the daemon holds: a daemon started while this
// lives runs without that quarantine. Builds without the sanitizer ignore the variable.
class SanitizerQuarantineOff {
 public:
  SanitizerQuarantineOff();
  ~SanitizerQuarantineOff();
  SanitizerQuarantineOff(const SanitizerQuarantineOff&) = delete;
  SanitizerQuarantineOff& operator=(const SanitizerQuarantineOff&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace qvtest
