// Feeds arbitrary messages to the reader of the category service's MX answers. The message is
// copied into a buffer of exactly its size so that any read past it is caught; the count must
// match the scores that changed, only category slots may change, and each score must be a
// preference (0 to 65535).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "threats/site_category_answer.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int kUntouched = -7;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = std::make_unique<uint8_t[]>(size);
  if (size != 0) std::memcpy(message.get(), data, size);
  SiteScores scores;
  scores.fill(kUntouched);
  const int found = mx_answer_scores(message.get(), size, scores);
  require(found >= 0);
  // A record takes at least 11 bytes of the message beyond its 12-byte header.
  require(size >= 12 || found == 0);
  require(static_cast<size_t>(found) <= (size > 12 ? (size - 12) / 11 : 0));
  int changed = 0;
  for (size_t slot = 0; slot < scores.size(); ++slot) {
    if (scores[slot] == kUntouched) continue;
    ++changed;
    require(slot < kSiteCategories.size());
    require(scores[slot] >= 0 && scores[slot] <= 0xFFFF);
  }
  // Several records may name one category: never more slots changed than records counted.
  require(changed <= found);
  require(found == 0 || changed > 0);
  return 0;
}
