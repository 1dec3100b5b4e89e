/*
 * Builds a strict reader of the metrics text format, proves it refuses broken input, then uses it
 * to check the real output of metrics_text after counting through the global stat set and the
 * status classes. parse walks the text one line at a time. A HELP line names the next family, and
 * the TYPE line that follows must match it and fixes the family that later samples must belong to.
 * The first fault ends the walk. Label escaping is also tested on its own, outside the full
 * exposition.
 */
#include "stats/metrics.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "core/threads.h"
#include "stats/stat_sets.h"

namespace {

// A strict reader of the text exposition format: every family announced by HELP then TYPE
// before its samples, names and label names of the allowed characters, label values with only
// the three escapes, numbers that read whole. It answers the samples by "name{label=value}"
// (values unescaped), or the first fault.
struct Exposition {
  // Keyed as name{label=value,...}, with labels in the order written and values already unescaped,
  // so tests can look up raw strings.
  std::map<std::string, double> samples;
  // Family name to its TYPE word; only counter and gauge get past the TYPE check.
  std::map<std::string, std::string> types;
  // Empty while the text is accepted; otherwise the first reason found, followed by the offending
  // line.
  std::string fault;
};

// The cast to unsigned char keeps isalpha and isdigit defined for bytes above 127. A digit may
// appear only after the first character, so "9a" reads as an empty name.
bool name_char(char ch, bool first) {
  return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_' || ch == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(ch)));
}

// Returns the index just past the name, which equals at when no name character is there; for
// example "a_total 1" read from 0 gives 7.
std::size_t read_name(const std::string& line, std::size_t at) {
  std::size_t end = at;
  while (end < line.size() && name_char(line[end], end == at)) ++end;
  return end;
}

Exposition parse(const std::string& text) {
  Exposition out;
  std::istringstream in(text);
  std::string line, help_for, family;
  // Only the first fault is kept, and the loop condition stops reading once one is set.
  auto fail = [&](const std::string& why) {
    if (out.fault.empty()) out.fault = why + ": " + line;
  };
  // getline drops the final line feed, so its absence has to be checked on the whole text first;
  // empty text passes with no samples.
  if (!text.empty() && text.back() != '\n') out.fault = "no final line feed";
  while (std::getline(in, line) && out.fault.empty()) {
    if (line.rfind("# HELP ", 0) == 0) {
      // 7 is the length of "# HELP ". The name must be non-empty and followed by a space before
      // the help text.
      std::size_t end = read_name(line, 7);
      if (end == 7 || end >= line.size() || line[end] != ' ') fail("bad HELP");
      help_for = line.substr(7, end - 7);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::size_t end = read_name(line, 7);
      const std::string name = line.substr(7, end - 7);
      // Everything after the single character that follows the name counts as the type word.
      const std::string type = end < line.size() ? line.substr(end + 1) : "";
      // A TYPE must name the same family as the HELP line just before it.
      if (name != help_for) fail("TYPE without its HELP");
      if (out.types.count(name)) fail("family announced twice");
      if (type != "counter" && type != "gauge") fail("unknown type");
      out.types[name] = type;
      family = name;
      continue;
    }
    // Blank lines and any other comment line are faults here.
    if (line.empty() || line[0] == '#') {
      fail("stray line");
      continue;
    }
    std::size_t at = read_name(line, 0);
    const std::string name = line.substr(0, at);
    // The sample name must equal the announced family exactly; no suffixed names are allowed.
    if (name.empty() || name != family) fail("sample outside its family");
    // Counter samples must end in "_total", so a counter family named "a" fails.
    if (out.types[family] == "counter" &&
        (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0))
      fail("counter without _total");
    std::string key = name;
    if (at < line.size() && line[at] == '{') {
      key += '{';
      ++at;
      while (at < line.size() && line[at] != '}') {
        std::size_t end = read_name(line, at);
        // A label needs a name followed directly by =" ; the end + 1 check keeps line[end + 1]
        // inside the line.
        if (end == at || end + 1 >= line.size() || line[end] != '=' || line[end + 1] != '"') {
          fail("bad label");
          break;
        }
        key += line.substr(at, end - at) + "=";
        at = end + 2;
        while (at < line.size() && line[at] != '"') {
          // Only \\, \" and \n are allowed escapes, and each one is unescaped into the key; at +=
          // 2 steps over both characters.
          if (line[at] == '\\') {
            char next = at + 1 < line.size() ? line[at + 1] : '\0';
            if (next == '\\' || next == '"')
              key += next;
            else if (next == 'n')
              key += '\n';
            else
              fail("bad escape");
            at += 2;
          } else {
            key += line[at++];
          }
        }
        // Reaching the end of the line before the closing quote means the value was never closed.
        if (at >= line.size()) {
          fail("label value not closed");
          break;
        }
        ++at;
        // A comma between labels is copied into the key, so the key keeps the written label order.
        if (at < line.size() && line[at] == ',') {
          key += ',';
          ++at;
        }
      }
      if (at >= line.size()) break;
      ++at;
      key += '}';
    }
    // Exactly one space must separate the sample from its value.
    if (at >= line.size() || line[at] != ' ') {
      fail("no value");
      continue;
    }
    const std::string value = line.substr(at + 1);
    std::size_t used = 0;
    double number = 0;
    try {
      // used must cover the whole value, so "1x" fails with 1 of 2 characters used. Exceptions
      // from stod become used = 0 and are reported the same way.
      number = std::stod(value, &used);
    } catch (...) {
      used = 0;
    }
    if (used == 0 || used != value.size()) fail("bad value");
    // Two samples with the same name and labels are a fault.
    if (out.samples.count(key)) fail("sample twice");
    out.samples[key] = number;
  }
  return out;
}

// Each text breaks exactly one rule. The final accepted text shows that all three escapes unescape
// into q, a quote, a backslash and a line feed.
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
  for (const char* text : faults) EXPECT_FALSE(parse(text).fault.empty()) << text;
  EXPECT_EQ(
      parse("# HELP a_total h\n# TYPE a_total counter\na_total{l=\"q\\\"\\\\\\n\"} 3\n").fault, "");
}

TEST(Metrics, CountersPoolsAndStatusClassesReadStrictly) {
  threads_init();
  globalstats_init();
  StatSet* global = global_stats();
  // Reading the value first lets the exact check below hold whatever earlier tests already
  // counted.
  const std::uint64_t http_before = global->Value(StatSlot::http_requests);
  stat_count_global(StatSlot::http_requests);
  stat_count_global(StatSlot::bytes_out, 4096);
  // Label values that need every escape of the format.
  const std::string odd_host = "we\"ird\\host\nname";
  stat_count_global(StatKeyed::hosts, odd_host);
  stat_count_global(StatKeyed::hosts, odd_host);
  metrics_count_status(204);
  metrics_count_status(503);
  // 99 falls in no status class, so it must not produce a bad sample or break the exposition.
  metrics_count_status(99);  // not a status class

  const std::string text = metrics_text();
  const Exposition metrics = parse(text);
  ASSERT_EQ(metrics.fault, "") << text;
  EXPECT_EQ(metrics.samples.at("quorvelin_requests_total{protocol=http}"),
            static_cast<double>(http_before + 1));
  EXPECT_GE(metrics.samples.at("quorvelin_network_bytes_total{direction=out}"), 4096);
  EXPECT_EQ(metrics.samples.at("quorvelin_host_requests_total{host=" + odd_host + "}"), 2);
  EXPECT_GE(metrics.samples.at("quorvelin_responses_total{class=2xx}"), 1);
  EXPECT_GE(metrics.samples.at("quorvelin_responses_total{class=5xx}"), 1);
  // types.at throws on a missing family, so this loop also proves each gauge family is present.
  for (const char* gauge : {"quorvelin_threads", "quorvelin_client_pool_connections",
                            "quorvelin_server_pool_connections", "quorvelin_cache_objects",
                            "quorvelin_cache_memory_bytes", "quorvelin_process_memory_bytes"})
    EXPECT_EQ(metrics.types.at(gauge), "gauge") << gauge;
  // The >= 0 check mostly proves that the sample exists, since at fails the test when it is
  // absent.
  EXPECT_GE(metrics.samples.at("quorvelin_threads{state=busy}"), 0);
  EXPECT_GT(metrics.samples.at("quorvelin_process_memory_bytes{kind=resident}"), 0);
}

TEST(Metrics, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  // A backslash becomes \\, a quote becomes \", and a line feed becomes \n; text with nothing to
  // escape comes back unchanged.
  EXPECT_EQ(metrics_label_escaped("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(metrics_label_escaped("plain"), "plain");
}

}  // namespace
