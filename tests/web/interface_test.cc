#include "web/interface.h"

#include <gtest/gtest.h>

#include <string>

#include "base/cgimap.h"

namespace {

TEST(InterfacePageMatchPath, TheQueryCountsOnlyWhenItWasRead) {
  EXPECT_EQ(interface_page_match_path("/log?pattern=x", true), "/log");
  EXPECT_EQ(interface_page_match_path("/log?pattern=x", false), "/log?pattern=x");
  EXPECT_EQ(interface_page_match_path("/logs", true), "/logs");
  EXPECT_EQ(interface_page_match_path("/config", false), "/config");
}

TEST(InterfaceUrlMasked, SecretsOfTheQueryNeverReachALog) {
  const struct {
    std::string url;
    std::string logged;
  } cases[] = {
      {"http://h/login?username=a&password=b", "http://h/login?username=a&password=***"},
      {"http://h/p?new_PASSWORD=x&token=abc&x=1", "http://h/p?new_PASSWORD=***&token=***&x=***"},
      // A field of the section editor is named by its position: its value may be a password.
      {"http://h/config?section=access&id=3&F12=s3cret&F12_active=on",
       "http://h/config?section=access&id=3&F12=***&F12_active=***"},
      {"http://h/p?pass%77ord=x", "http://h/p?pass%77ord=***"},
      {"http://h/p", "http://h/p"},
      {"http://h/p?a&password", "http://h/p?a&password"},
  };
  for (const auto& t : cases) EXPECT_EQ(interface_url_masked(t.url), t.logged) << t.url;
  EXPECT_EQ(cgi_text_masked("username=a&password=s3cret&token=t"),
            "username=a&password=***&token=***");
}

}  // namespace
