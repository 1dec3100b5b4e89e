#include "http/processors.h"

#include <algorithm>

#include "base/filebuf.h"

Processors processors;

bool processor_stage_stops(int stage) {
  return stage != PROCESSOR_RESPMOD && stage != PROCESSOR_REQHEADER &&
         stage != PROCESSOR_RESPHEADER;
}

int Processors::Add(processor_fn function, int stage) {
  if (function == nullptr || stage < 0 || stage >= PROCESSOR_STAGES) return 0;
  auto same = [function](const Processor& p) { return p.function == function; };
  if (std::any_of(list_.begin(), list_.end(), same)) return 0;
  list_.push_back(Processor{stage, function});
  return 1;
}

int Processors::Remove(processor_fn function) {
  auto it = std::find_if(list_.begin(), list_.end(),
                         [function](const Processor& p) { return p.function == function; });
  if (it == list_.end()) return 0;
  list_.erase(it);
  return 1;
}

int Processors::Execute(int stage, CONNECTION_T* connection, Filebuf* buffer) const {
  const bool stops = processor_stage_stops(stage);
  int result = 0;
  for (const Processor& p : list_) {
    if (p.stage != stage) continue;
    result = p.function(connection, buffer);
    if (stops && result == 1) break;
  }
  return result;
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
