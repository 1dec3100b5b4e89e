// The configuration loaded from an http URL through the web interface's load page, while the
// daemon runs: the test's origin serves the documents. A good one changes what the proxy does at
// once; a URL that fails (an error status, nobody listening, a body that is not XML) changes
// nothing, and the page says why.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cache_setup.h"
#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "interface_client.h"
#include "origin_server.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::ProxyClient;
using qvtest::Reply;

std::string form_encoded(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') {
      out += static_cast<char>(ch);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", ch);
      out += escaped;
    }
  }
  return out;
}

class ConfigUrl : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  void SetUp() override {
    origin_.on("/page", OriginResponse::text(200, "through the proxy"));
    daemon_ = std::make_unique<Daemon>(
        dir_, [&](int port) { return qvtest::interface_config("interface,proxy", port); });
    ASSERT_TRUE(daemon_->ready());
    cookie_ = qvtest::interface_login(daemon_->port());
    ASSERT_NE(cookie_, "");
  }

  // Submits the load form with `url` and returns the page.
  std::string load(const std::string& url) {
    const Reply form = qvtest::interface_fetch(daemon_->port(), "/load", {.cookie = cookie_});
    const std::string token = qvtest::form_token_in(form.body);
    EXPECT_NE(token, "") << form.body;
    return qvtest::interface_fetch(
               daemon_->port(), "/load",
               {.post = "filename=" + form_encoded(url) + "&overwrite=yes&token=" + token,
                .cookie = cookie_})
        .body;
  }

  long proxied_status() { return ProxyClient(daemon_->port()).fetch(origin_.url("/page")).status; }

  qvtest::TempDir dir_;
  OriginServer origin_;
  std::unique_ptr<Daemon> daemon_;
  std::string cookie_;
};

TEST_F(ConfigUrl, FailedFetchesChangeNothingAndSaySo) {
  origin_.on("/not-xml", OriginResponse::text(200, "this is <not xml", "text/xml"));
  ASSERT_EQ(proxied_status(), 200);
  struct Case {
    std::string url;
    std::string reason;  // what the page says
  } cases[] = {
      {origin_.url("/missing.xml"), "status 404"},
      {"http://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/conf.xml", "fetch failed"},
      {origin_.url("/not-xml"), "Load failed"},
  };
  for (const Case& c : cases) {
    const std::string page = load(c.url);
    EXPECT_TRUE(contains(page, "Load failed")) << c.url << page;
    EXPECT_TRUE(contains(page, c.reason)) << c.url << page;
    EXPECT_FALSE(contains(page, "File loaded")) << c.url;
    EXPECT_EQ(proxied_status(), 200) << "the running rules changed after " << c.url;
  }
}

TEST_F(ConfigUrl, LoadedDocumentChangesTheRunningRules) {
  // The same configuration but for the rule's rights: the interface stays, proxying goes.
  origin_.on("/conf.xml",
             OriginResponse::text(200, qvtest::interface_config("interface", daemon_->port()),
                                  "application/xml"));
  ASSERT_EQ(proxied_status(), 200);
  const std::string page = load(origin_.url("/conf.xml"));
  EXPECT_TRUE(contains(page, "File loaded")) << page;

  // The document was asked for once, as the proxy's own request with its default line.
  size_t asked = 0;
  for (const auto& r : origin_.requests()) {
    if (r.path != "/conf.xml") continue;
    ++asked;
    EXPECT_EQ(r.header("User-Agent"),
              "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)");
  }
  EXPECT_EQ(asked, 1u);
  EXPECT_NE(proxied_status(), 200);
  EXPECT_NE(qvtest::interface_login(daemon_->port()), "") << "the interface right stays";
}

}  // namespace
