#include "core/thread_clientid.h"

#include <atomic>

namespace {

// Every copy names the epoch it was taken in; emptying the table starts a new one, and a copy
// from an earlier epoch reads as "no id" (no thread's entry survives the emptying with an id).
std::atomic<unsigned> epoch{1};

struct ClientIdCopy {
  unsigned epoch = 0;  // 0: none taken yet
  bool has_entry = false;
  unsigned id = 0;
};
thread_local ClientIdCopy copy;

bool copy_current() {
  return copy.epoch == epoch.load(std::memory_order_acquire);
}

}  // namespace

unsigned thread_log_clientid() {
  return copy_current() ? copy.id : 0;
}

bool thread_clientid_kept(unsigned id) {
  return copy_current() && copy.has_entry && copy.id == id;
}

void thread_clientid_keep(bool has_entry, unsigned id) {
  copy = {epoch.load(std::memory_order_relaxed), has_entry, id};
}

void thread_clientids_forget() {
  epoch.fetch_add(1, std::memory_order_release);
}
