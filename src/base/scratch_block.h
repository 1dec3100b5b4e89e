// ScratchBlock: a thread's reusable scratch bytes. Owned by the one thread that uses it; no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

// A thread's scratch bytes: the block only grows and is never zero-filled, so only the pages
// really written become resident (a worker touches a few of a 64 KiB block per small request).
class ScratchBlock {
 public:
  std::span<char> get(size_t size) {
    if (size_ < size) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      size_ = size;
    }
    return {data_.get(), size};
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};
