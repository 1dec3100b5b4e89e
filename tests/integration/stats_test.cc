// Statistics of the real daemon: requests through it move the performance log's counters, the
// user signal hands the performance log over, and the metrics page counts them too, for a client
// whose rule grants the metrics right and for no other.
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
#include "interface_client.h"
#include "metrics_parser.h"
#include "origin_server.h"
#include "stats/performance_log.h"

namespace {

using qvtest::contains;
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
  return qvtest::proxy_fetch(qvtest::loopback_proxy(proxy_port), url);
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

// The metrics as a monitoring system reads them: no login, no Referer.
Reply metrics(int proxy_port) {
  return qvtest::interface_fetch(proxy_port, "/metrics", {.referer = ""});
}

TEST_F(StatsTest, MetricsCountRequestsForARuleWithTheMetricsRight) {
  Daemon daemon(dir_, [](int port) { return qvtest::interface_config("proxy,metrics", port); });
  ASSERT_TRUE(daemon.ready());
  const Reply first = metrics(daemon.port());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(contains(first.header("Content-Type"), "text/plain")) << first.head;
  const qvtest::Exposition before = qvtest::metrics_parse(first.body);
  ASSERT_EQ(before.fault, "") << first.body;
  const std::string http = "quorvelin_requests_total{protocol=http}";
  ASSERT_EQ(before.samples.count(http), 1u) << first.body;

  constexpr int kRequests = 2;
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(fetch(daemon.port(), origin_.url("/object")).status, 200);
  const Reply second = metrics(daemon.port());
  const qvtest::Exposition after = qvtest::metrics_parse(second.body);
  ASSERT_EQ(after.fault, "") << second.body;
  EXPECT_GE(after.samples.at(http), before.samples.at(http) + kRequests) << second.body;
  const std::string host = "quorvelin_host_requests_total{host=127.0.0.1";
  double host_requests = 0;
  for (const auto& [key, value] : after.samples)
    if (key.rfind(host, 0) == 0) host_requests += value;
  EXPECT_GE(host_requests, kRequests) << second.body;
  // Nothing asked for a login on the way.
  EXPECT_EQ(second.header("Set-Cookie"), "");
}

TEST_F(StatsTest, MetricsRefusedWithoutTheRightEvenToTheAdministrator) {
  Daemon daemon(dir_, [](int port) { return qvtest::interface_config("interface,proxy", port); });
  ASSERT_TRUE(daemon.ready());
  const Reply bare = metrics(daemon.port());
  EXPECT_TRUE(contains(bare.body, "Access denied")) << bare.body;
  EXPECT_FALSE(contains(bare.body, "quorvelin_requests_total")) << bare.body;

  const std::string cookie = qvtest::interface_login(daemon.port());
  ASSERT_NE(cookie, "");
  const Reply logged_in = qvtest::interface_fetch(daemon.port(), "/metrics", {.cookie = cookie});
  EXPECT_TRUE(contains(logged_in.body, "Access denied")) << logged_in.body;
  EXPECT_FALSE(contains(logged_in.body, "quorvelin_requests_total")) << logged_in.body;
}

}  // namespace
