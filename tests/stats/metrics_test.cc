#include "stats/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "core/threads.h"
#include "metrics_parser.h"
#include "stats/stat_sets.h"

namespace {

using qvtest::metrics_parse;

TEST(MetricsParser, RefusesWhatTheFormatForbids) {
  const char* faults[] = {
      "quorvelin_x_total 1\n",                                              // no HELP/TYPE
      "# HELP a_total h\n# TYPE a_total counter\na_total{l=\"x\\t\"} 1\n",  // bad escape
      "# HELP a_total h\n# TYPE a_total counter\na_total{l=\"x} 1\n",       // not closed
      "# HELP a_total h\n# TYPE a_total counter\na_total 1x\n",             // bad number
      "# HELP a h\n# TYPE a counter\na 1\n",                                // no _total
      "# HELP a_total h\n# TYPE a_total counter\na_total 1",                // no final LF
      "# HELP a_total h\n# TYPE a_total summary\na_total 1\n",              // unknown type
      "# HELP a_total h\n# TYPE a_total counter\na_total 1\na_total 2\n",   // twice
  };
  for (const char* text : faults) EXPECT_FALSE(metrics_parse(text).fault.empty()) << text;
  EXPECT_EQ(
      metrics_parse("# HELP a_total h\n# TYPE a_total counter\na_total{l=\"q\\\"\\\\\\n\"} 3\n")
          .fault,
      "");
}

TEST(Metrics, CountersPoolsAndStatusClassesReadStrictly) {
  threads_init();
  globalstats_init();
  StatSet* global = global_stats();
  const std::uint64_t http_before = global->Value(StatSlot::http_requests);
  stat_count_global(StatSlot::http_requests);
  stat_count_global(StatSlot::bytes_out, 4096);
  // Label values that need every escape of the format.
  const std::string odd_host = "we\"ird\\host\nname";
  stat_count_global(StatKeyed::hosts, odd_host);
  stat_count_global(StatKeyed::hosts, odd_host);
  metrics_count_status(204);
  metrics_count_status(503);
  metrics_count_status(99);  // not a status class

  const std::string text = metrics_text();
  const qvtest::Exposition metrics = metrics_parse(text);
  ASSERT_EQ(metrics.fault, "") << text;
  EXPECT_EQ(metrics.samples.at("quorvelin_requests_total{protocol=http}"),
            static_cast<double>(http_before + 1));
  EXPECT_GE(metrics.samples.at("quorvelin_network_bytes_total{direction=out}"), 4096);
  EXPECT_EQ(metrics.samples.at("quorvelin_host_requests_total{host=" + odd_host + "}"), 2);
  EXPECT_GE(metrics.samples.at("quorvelin_responses_total{class=2xx}"), 1);
  EXPECT_GE(metrics.samples.at("quorvelin_responses_total{class=5xx}"), 1);
  for (const char* gauge : {"quorvelin_threads", "quorvelin_client_pool_connections",
                            "quorvelin_server_pool_connections", "quorvelin_cache_objects",
                            "quorvelin_cache_memory_bytes", "quorvelin_process_memory_bytes"})
    EXPECT_EQ(metrics.types.at(gauge), "gauge") << gauge;
  EXPECT_GE(metrics.samples.at("quorvelin_threads{state=busy}"), 0);
  EXPECT_GT(metrics.samples.at("quorvelin_process_memory_bytes{kind=resident}"), 0);
}

TEST(Metrics, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  EXPECT_EQ(metrics_label_escaped("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(metrics_label_escaped("plain"), "plain");
}

}  // namespace
