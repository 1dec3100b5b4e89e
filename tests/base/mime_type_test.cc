#include "base/mime_type.h"

#include <gtest/gtest.h>

#include <string>

#include "base/regexp.h"

namespace {

TEST(MimeType, TheTypeABrowserTakesFromAContentType) {
  struct Case {
    const char* value;
    const char* effective;  // "" when no member is a valid type
  };
  const Case cases[] = {
      {"text/html", "text/html"},
      {"text/html; charset=utf-8", "text/html; charset=utf-8"},
      {"  text/html  ", "text/html"},
      // Lists: the last valid member.
      {"text/plain,text/html", "text/html"},
      {"text/plain, video/mp4", "video/mp4"},
      {"video/mp4 , text/plain;charset=x", "text/plain;charset=x"},
      // A comma inside a quoted parameter does not end the member, and an escaped quote does
      // not end the quoted string.
      {"text/plain, video/mp4; codecs=\"avc1,mp4a\"", "video/mp4; codecs=\"avc1,mp4a\""},
      {"video/mp4; x=\"a\\\",text/html\"", "video/mp4; x=\"a\\\",text/html\""},
      // Invalid members are passed over.
      {"text/plain, garbage", "text/plain"},
      {"text/plain, video/", "text/plain"},
      {"text/plain, /mp4", "text/plain"},
      {"text/plain, vi deo/mp4", "text/plain"},
      {"text/plain, video/mp4 x", "text/plain"},
      {"text/plain, */*", "text/plain"},
      {"text/plain, ,", "text/plain"},
      // Nothing valid at all.
      {"garbage", ""},
      {"*/*", ""},
      {"", ""},
      {" , ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(mime_type_effective(c.value)), c.effective) << c.value;
  }
}

TEST(MimeType, RulesReadEitherOrBothReadings) {
  unique_regex video(reg_compile("^video/", REGEXP_ICASE));
  unique_regex empty(reg_compile("^$", REGEXP_ICASE));
  ASSERT_NE(video, nullptr);
  ASSERT_NE(empty, nullptr);
  struct Case {
    const reg_t* pattern;
    const char* value;
    bool either;
    bool both;
  };
  const Case cases[] = {
      {video.get(), "video/mp4", true, true},
      {video.get(), "text/plain", false, false},
      {video.get(), "text/plain,video/mp4", true, false},
      {video.get(), "video/mp4,text/plain", true, false},
      {video.get(), "video/mp4, video/webm", true, true},
      // No valid member: the whole value alone decides.
      {video.get(), "video/, garbage", true, true},
      // Empty text is matched as text.
      {empty.get(), "", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mime_pattern_matches(c.pattern, c.value, MimeReading::either), c.either) << c.value;
    EXPECT_EQ(mime_pattern_matches(c.pattern, c.value, MimeReading::both), c.both) << c.value;
  }
}

}  // namespace
