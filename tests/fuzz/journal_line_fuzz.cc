// Feeds arbitrary bytes to the journal reader as one line. A line it accepts must be written
// back (when it can be) as a line that reads back as the same record; a line it refuses must say
// why; nothing may read past the input, overflow or leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/journal.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const JournalRecord& a, const JournalRecord& b) {
  return a.flags == b.flags && a.key == b.key && a.size == b.size && a.mtime == b.mtime &&
         a.atime == b.atime && a.lm_minimum == b.lm_minimum && a.maximum_age == b.maximum_age &&
         a.heuristic_maximum_age == b.heuristic_maximum_age && a.lm_factor == b.lm_factor &&
         a.md5 == b.md5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string why;
  std::optional<JournalRecord> record = journal_parse(line, &why);
  if (!record) {
    require(!why.empty());
    return 0;
  }
  require(!record->key.empty());
  JournalRecord full = *record;
  full.has_freshness = true;
  for (bool appended : {true, false}) {
    std::optional<std::string> written = journal_format(full, appended);
    if (!written) continue;  // a key that could not be read back as written
    std::string_view text = *written;
    text = appended ? text.substr(1) : text.substr(0, text.size() - 1);
    std::optional<JournalRecord> back = journal_parse(text);
    require(back.has_value());
    require(same(*back, full));
  }
  return 0;
}
