#include "http/processors.h"

#include "base/filebuf.h"

Processors processors;

bool processor_stage_stops(int stage) {
  return stage != PROCESSOR_RESPMOD && stage != PROCESSOR_REQHEADER &&
         stage != PROCESSOR_RESPHEADER;
}

std::optional<std::string> processors_head_rewrite(int stage, CONNECTION_T* connection,
                                                   std::string_view head) {
  Filebuf buffer;
  buffer.Add(head);
  buffer.Add("", 1);
  processors.Execute(stage, connection, &buffer);
  if (buffer.data == nullptr || buffer.size <= 0) return std::nullopt;
  std::string_view text = buffer.view();
  if (text.back() == '\0') text.remove_suffix(1);
  return std::string(text);
}
