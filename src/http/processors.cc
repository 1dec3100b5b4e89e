#include "http/processors.h"

#include "base/filebuf.h"

Processors processors;

namespace {
// The most a thread keeps of the buffer its heads are rewritten in.
constexpr unsigned kKeptHeadBuffer = 128 * 1024;
}  // namespace

bool processor_stage_stops(int stage) {
  return stage != PROCESSOR_RESPMOD && stage != PROCESSOR_REQHEADER &&
         stage != PROCESSOR_RESPHEADER;
}

bool processors_head_rewrite(int stage, CONNECTION_T* connection, std::string& head,
                             bool* changed) {
  if (changed != nullptr) *changed = false;
  // Nothing to run: the head is not copied through a buffer for nobody.
  if (!processors.Has(stage)) return true;
  // Every request passes its heads through here while a rewriting section is configured, even
  // one with nothing to do: the thread's buffer is reused rather than a block made per head.
  thread_local Filebuf buffer;
  buffer.Resize(0);
  buffer.Add(head);
  buffer.Add("", 1);
  processors.Execute(stage, connection, &buffer);
  bool left_text = buffer.data != nullptr && buffer.size > 0;
  if (left_text) {
    std::string_view text = buffer.view();
    if (text.back() == '\0') text.remove_suffix(1);
    if (changed != nullptr) *changed = text != head;
    head.assign(text);
  }
  // A head a rule blew up does not stay with the thread.
  if (buffer.capacity > kKeptHeadBuffer) buffer.Swap(nullptr);
  return left_text;
}
