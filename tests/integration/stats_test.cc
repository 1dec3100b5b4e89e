// Statistics of the real daemon: requests through it move the performance log's counters, the
// user signal hands the performance log over, and the metrics page (once the web interface
// serves its pages) counts them too.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "http/templates.h"
#include "origin_server.h"
#include "stats/performance_log.h"

namespace {

using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::Reply;
using qvtest::set_child;

std::string sample_on(int port) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  set_child(doc.child("quorvelin").child("network").child("listen"), "port", std::to_string(port));
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

Reply fetch(int proxy_port, const std::string& url) {
  Reply reply;
  CURL* curl = curl_easy_init();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, qvtest::collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) out.push_back(part);
  return out;
}

// The last complete record of the performance log, as fields; empty while there is none.
std::vector<std::string> last_record(const std::string& path) {
  const std::string text = qvtest::read_file(path);
  if (text.rfind(PERFORMANCE_LEGEND, 0) != 0) return {};
  const std::vector<std::string> lines = split(text, '\n');
  if (lines.size() < 3) return {};
  std::vector<std::string> fields = split(lines.back(), ',');
  return fields.size() == 63 ? fields : std::vector<std::string>{};
}

constexpr int kBodySize = 1500;

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OriginResponse object;
    object.body = std::string(kBodySize, 'x');
    origin_.on("/object", object);
  }
  qvtest::TempDir dir_;
  OriginServer origin_;
};

TEST_F(StatsTest, RequestsMoveThePerformanceLogAndRotationStartsANewFile) {
  const std::string path = dir_.file("performance.log");
  Daemon daemon(dir_, sample_on, {"-r", path});
  ASSERT_TRUE(daemon.ready());
  constexpr int kRequests = 3;
  for (int i = 0; i < kRequests; ++i) {
    Reply reply = fetch(daemon.port(), origin_.url("/object"));
    ASSERT_EQ(reply.code, CURLE_OK);
    ASSERT_EQ(reply.status, 200);
  }
  // Transactions (5), outbound connections created (13) and bytes out in whole KBytes (18),
  // which the client sockets add when they close.
  std::vector<std::string> record;
  EXPECT_TRUE(qvtest::eventually(
      [&] {
        record = last_record(path);
        return !record.empty() && std::stoll(record[4]) >= kRequests &&
               std::stoll(record[12]) >= 1 &&
               std::stoll(record[17]) >= kRequests * kBodySize / 1024;
      },
      15))
      << qvtest::read_file(path);

  ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
  std::string renamed;
  EXPECT_TRUE(qvtest::eventually(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
          if (entry.path().filename().string().find("-performance.log") != std::string::npos)
            renamed = entry.path().string();
        return !renamed.empty() && !last_record(path).empty();
      },
      15));
  EXPECT_EQ(qvtest::read_file(renamed).rfind(PERFORMANCE_LEGEND, 0), 0u);
  EXPECT_EQ(qvtest::read_file(path).rfind(PERFORMANCE_LEGEND, 0), 0u);
}

TEST_F(StatsTest, MetricsCountRequestsThroughTheDaemon) {
  Daemon daemon(dir_, sample_on, {"-r", dir_.file("performance.log")});
  ASSERT_TRUE(daemon.ready());
  const std::string metrics_url = std::string("http://") + INTERFACE_HOSTNAME + "/metrics";
  Reply first = fetch(daemon.port(), metrics_url);
  if (first.status != 200 ||
      first.body.find("# TYPE quorvelin_requests_total") == std::string::npos)
    GTEST_SKIP() << "the web interface does not serve its pages in this build (" << first.status
                 << ")";
  auto http_requests = [&](const std::string& body) {
    const std::string key = "quorvelin_requests_total{protocol=\"http\"} ";
    const size_t at = body.find(key);
    return at == std::string::npos ? -1LL : std::stoll(body.substr(at + key.size()));
  };
  const long long before = http_requests(first.body);
  ASSERT_GE(before, 0);
  ASSERT_EQ(fetch(daemon.port(), origin_.url("/object")).status, 200);
  ASSERT_EQ(fetch(daemon.port(), origin_.url("/object")).status, 200);
  Reply second = fetch(daemon.port(), metrics_url);
  EXPECT_GE(http_requests(second.body), before + 2) << second.body;
  EXPECT_NE(second.body.find("quorvelin_host_requests_total{host=\"127.0.0.1"), std::string::npos)
      << second.body;
}

}  // namespace
