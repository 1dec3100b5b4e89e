// Feeds arbitrary patterns and a subject to the combined patterns of the URL filter. The input's
// lines are up to eight patterns and, last, the subject. Whatever the patterns: a pattern that
// matches the subject by its own search is never ruled out by the gate (neither by its piece nor
// by its part), and every literal run said to be in each match is in the subject; nothing may
// read past the input or leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/regexp.h"
#include "policy/url_filter.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (lines.size() < 9) {
    size_t end = input.find('\n');
    lines.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  if (lines.size() < 2) return 0;
  const std::string subject = lines.back();
  lines.pop_back();

  PatternGate gate;
  std::vector<unique_regex> own;
  std::vector<int> ids;
  for (const std::string& pattern : lines) {
    // Patterns with NUL bytes never come from a configuration file.
    if (pattern.find('\0') != std::string::npos) continue;
    unique_regex re = rule_pattern(pattern);
    if (!re) continue;
    ids.push_back(gate.add(pattern));
    if (PatternGate::joinable(pattern)) {
      const bool matches = reg_exec(re.get(), subject.c_str(), subject.size()) == 0;
      if (matches)
        for (const std::string& run : PatternGate::literal_runs(pattern))
          require(folded(subject).find(run) != std::string::npos);
    }
    own.push_back(std::move(re));
  }
  gate.build();
  PatternGate::Memo memo;
  memo.reset(gate.parts());
  for (size_t k = 0; k < own.size(); ++k) {
    if (reg_exec(own[k].get(), subject.c_str(), subject.size()) != 0) continue;
    require(gate.may_match(ids[k], subject, memo));
  }
  return 0;
}
