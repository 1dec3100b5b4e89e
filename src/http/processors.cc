#include "http/processors.h"

#include "base/filebuf.h"

Processors processors;

bool processor_stage_stops(int stage) {
  return stage != PROCESSOR_RESPMOD && stage != PROCESSOR_REQHEADER &&
         stage != PROCESSOR_RESPHEADER;
}

bool processors_head_rewrite(int stage, CONNECTION_T* connection, std::string& head) {
  // Nothing to run: the head is not copied through a buffer for nobody.
  if (!processors.Has(stage)) return true;
  Filebuf buffer;
  buffer.Add(head);
  buffer.Add("", 1);
  processors.Execute(stage, connection, &buffer);
  if (buffer.data == nullptr || buffer.size <= 0) return false;
  std::string_view text = buffer.view();
  if (text.back() == '\0') text.remove_suffix(1);
  head.assign(text);
  return true;
}
