#include "threats/site_category_answer.h"

#include <string>

const std::array<SiteCategory, SITE_SCORE_SLOTS - 1> kSiteCategories{{
    {"ads", "Ads"},
    {"adult", "Adult"},
    {"adult_education", "Adult Education"},
    {"arts", "Arts"},
    {"chat", "Chat"},
    {"drugs", "Drugs"},
    {"education", "Education"},
    {"fileshare", "Fileshare"},
    {"finance", "Finance"},
    {"gambling", "Gambling"},
    {"games", "Games"},
    {"government", "Government"},
    {"hacking", "Hacking"},
    {"hate", "Hate"},
    {"highrisk", "Highrisk"},
    {"housekeeping", "Housekeeping"},
    {"instantmessaging", "Instantmessaging"},
    {"jobs", "Jobs"},
    {"leisure", "Leisure"},
    {"mail", "Mail"},
    {"multimedia", "Multimedia"},
    {"news", "News"},
    {"porn", "Porn"},
    {"proxy", "Proxy"},
    {"searchengines", "Searchengines"},
    {"shopping", "Shopping"},
    {"social", "Social"},
    {"sports", "Sports"},
    {"systemutils", "Systemutils"},
    {"travel", "Travel"},
    {"business", "Business"},
}};

int site_category_slot(std::string_view name) {
  for (size_t i = 0; i < kSiteCategories.size(); ++i)
    if (name == kSiteCategories[i].name) return static_cast<int>(i);
  return -1;
}

namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTypeMx = 15;
constexpr size_t kNameMax = 255;
// A name may point back into the message; a chain of pointers longer than a whole name could
// be is a loop.
constexpr int kPointerHops = 128;

// The message, read only through checked offsets.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  size_t length() const { return length_; }

  bool u16(size_t at, uint16_t& out) const {
    if (at > length_ || length_ - at < 2) return false;
    out = static_cast<uint16_t>((data_[at] << 8) | data_[at + 1]);
    return true;
  }

  // The name at `at` as dotted text (when `text` is given) and where the bytes of the name
  // end in the record; false for a name that runs off the message, loops or grows too long.
  bool name(size_t at, size_t& end, std::string* text) const {
    bool jumped = false;
    size_t wire = 0;
    for (int hops = 0;;) {
      if (at >= length_) return false;
      const uint8_t length = data_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= length_ || ++hops > kPointerHops) return false;
        if (!jumped) end = at + 2;
        jumped = true;
        at = static_cast<size_t>(((length & 0x3F) << 8) | data_[at + 1]);
        continue;
      }
      if ((length & 0xC0) != 0) return false;  // label kinds no server sends
      if (length == 0) {
        if (!jumped) end = at + 1;
        return true;
      }
      if (length_ - at - 1 < length) return false;
      wire += length + 1u;
      if (wire > kNameMax) return false;
      if (text != nullptr) {
        if (!text->empty()) *text += '.';
        text->append(reinterpret_cast<const char*>(data_ + at + 1), length);
      }
      at += length + 1u;
    }
  }

 private:
  const uint8_t* data_;
  size_t length_;
};

}  // namespace

int mx_answer_scores(const uint8_t* message, size_t length, SiteScores& scores) {
  if (message == nullptr) return 0;
  const Reader r(message, length);
  uint16_t counts[4];
  for (int i = 0; i < 4; ++i)
    if (!r.u16(4 + 2 * static_cast<size_t>(i), counts[i])) return 0;
  size_t at = kHeaderSize;
  for (uint16_t q = 0; q < counts[0]; ++q) {
    size_t end = 0;
    if (!r.name(at, end, nullptr) || length - end < 4) return 0;
    at = end + 4;
  }
  const unsigned records = unsigned{counts[1]} + counts[2] + counts[3];
  int found = 0;
  for (unsigned i = 0; i < records; ++i) {
    size_t end = 0;
    uint16_t type = 0;
    uint16_t data_length = 0;
    if (!r.name(at, end, nullptr) || !r.u16(end, type) || !r.u16(end + 8, data_length)) break;
    const size_t data = end + 10;
    if (length - data < data_length) break;
    at = data + data_length;
    if (type != kTypeMx) continue;
    uint16_t preference = 0;
    std::string exchange;
    size_t exchange_end = 0;
    // The exchange must lie inside the record's own data, not run on into the next record.
    if (data_length < 3 || !r.u16(data, preference) || !r.name(data + 2, exchange_end, &exchange) ||
        exchange_end > at)
      continue;
    const int slot = site_category_slot(exchange);
    if (slot < 0) continue;
    scores[static_cast<size_t>(slot)] = preference;
    ++found;
  }
  return found;
}
