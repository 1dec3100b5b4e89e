/*
 * Builds the metrics page: for each metric family a HELP line and a TYPE line, then one sample
 * line per value, every name carrying the common prefix and every label value escaped.
 * metrics_text calls five writers in a fixed order: the global statistics set, the status-class
 * counters, the thread table with both connection pools, the cache totals, and the process memory.
 * The status-class counters are the only state kept here. They are relaxed atomics, each bumped
 * and read on its own, so one page is not a snapshot taken at a single instant.
 */
#include "stats/metrics.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "cache/cache_section.h"
#include "core/threads.h"
#include "http/clientpool.h"
#include "http/serverpool.h"
#include "stats/stat_sets.h"

namespace {

// Index 0 holds 1xx and index 4 holds 5xx; metrics_count_status picks status / 100 - 1, so 404
// goes to index 3, shown as "4xx".
std::array<std::atomic<std::uint64_t>, 5> responses_by_class{};

constexpr const char* kPrefix = "quorvelin_";

struct Family {
  const char* name;  // after the prefix
  const char* type;  // counter or gauge
  const char* help;
};

void family_head(std::string& out, const Family& family) {
  out += "# HELP ";
  out += kPrefix;
  out += family.name;
  out += ' ';
  out += family.help;
  out += "\n# TYPE ";
  out += kPrefix;
  out += family.name;
  out += ' ';
  out += family.type;
  out += '\n';
}

// Writes the prefix and family name, then {label="value"} only when label is non-null, then a
// space, the number and a line feed. The 32-byte buffer fits any uint64: at most 20 digits plus
// the space, the line feed and the terminator.
void sample(std::string& out, const Family& family, const char* label, std::string_view value,
            std::uint64_t number) {
  out += kPrefix;
  out += family.name;
  if (label != nullptr) {
    out += '{';
    out += label;
    out += "=\"";
    out += metrics_label_escaped(value);
    out += "\"}";
  }
  char text[32];
  std::snprintf(text, sizeof text, " %" PRIu64 "\n", number);
  out += text;
}

struct SlotSample {
  StatSlot slot;
  const char* value;
};

struct SlotFamily {
  Family family;
  const char* label;  // null: one sample without labels
  std::initializer_list<SlotSample> samples;
};

// Each sample reads one slot of the statistics set. An entry with a null label writes a bare
// sample, so the empty value given with dns_failures is never printed.
const SlotFamily kSlotFamilies[] = {
    {{"requests_total", "counter", "Requests by protocol."},
     "protocol",
     {{StatSlot::http_requests, "http"},
      {StatSlot::ftp_requests, "ftp"},
      {StatSlot::connect_requests, "connect"}}},
    {{"cache_lookups_total", "counter", "Requests the cache answered or missed."},
     "result",
     {{StatSlot::cache_hit, "hit"}, {StatSlot::cache_miss, "miss"}}},
    {{"cache_refreshes_total", "counter", "Revalidations of stored objects by result."},
     "result",
     {{StatSlot::refresh_hit, "hit"}, {StatSlot::refresh_miss, "miss"}}},
    {{"outbound_connections_total", "counter", "Connections to servers by result."},
     "result",
     {{StatSlot::connections_ok, "successful"}, {StatSlot::connections_failed, "failed"}}},
    {{"outbound_dns_failures_total", "counter", "Connections that failed to resolve the name."},
     nullptr,
     {{StatSlot::dns_failures, ""}}},
    {{"network_bytes_total", "counter", "Bytes moved by closed sockets."},
     "direction",
     {{StatSlot::bytes_in, "in"}, {StatSlot::bytes_out, "out"}}},
    {{"dns_cache_lookups_total", "counter", "Name lookups by DNS cache result."},
     "result",
     {{StatSlot::dns_hit, "hit"}, {StatSlot::dns_miss, "miss"}}},
    {{"server_pool_lookups_total", "counter", "Pooled server connections reused or missed."},
     "result",
     {{StatSlot::pool_hit, "hit"}, {StatSlot::pool_miss, "miss"}}},
};

struct KeyedFamily {
  StatKeyed group;
  Family family;
  const char* label;
};

// Each keyed group gives one sample per row of the set's view, with the row name as the escaped
// label value.
const KeyedFamily kKeyedFamilies[] = {
    {StatKeyed::hosts,
     {"host_requests_total", "counter", "Requests by host (the busiest kept)."},
     "host"},
    {StatKeyed::mimes, {"mime_responses_total", "counter", "Responses by MIME type."}, "mime"},
    {StatKeyed::users, {"user_requests_total", "counter", "Requests by user name."}, "user"},
    {StatKeyed::addresses,
     {"client_requests_total", "counter", "Requests by client address."},
     "address"},
};

void statistics(std::string& out, StatSet& set) {
  for (const SlotFamily& slots : kSlotFamilies) {
    family_head(out, slots.family);
    for (const SlotSample& s : slots.samples)
      sample(out, slots.family, slots.label, s.value, set.Value(s.slot));
  }
  for (const KeyedFamily& keyed : kKeyedFamilies) {
    family_head(out, keyed.family);
    for (const StatGroupView::Row& row : set.View(keyed.group).rows)
      sample(out, keyed.family, keyed.label, row.name, row.value);
  }
}

void responses(std::string& out) {
  const Family family{"responses_total", "counter", "Answered requests by status class."};
  family_head(out, family);
  // i from 0 to 4 gives the class labels "1xx" to "5xx".
  for (std::size_t i = 0; i < responses_by_class.size(); ++i) {
    const std::string status_class = std::to_string(i + 1) + "xx";
    sample(out, family, "class", status_class,
           responses_by_class[i].load(std::memory_order_relaxed));
  }
}

void threads_and_pools(std::string& out) {
  const Family threads{"threads", "gauge", "Thread table entries by state."};
  family_head(out, threads);
  thread_repo_t report{};
  thread_report(&report);
  // Shows the first four state counts of the thread report, in index order.
  const char* kStates[] = {"free", "busy", "idle", "reserved"};
  for (int state = 0; state < 4; ++state)
    sample(out, threads, "state", kStates[state], static_cast<std::uint64_t>(report.count[state]));

  const Family clients{"client_pool_connections", "gauge", "Client connections parked."};
  family_head(out, clients);
  // A pool that does not exist yet is shown as 0.
  sample(out, clients, nullptr, "", client_pool != nullptr ? client_pool->Count() : 0);
  const Family servers{"server_pool_connections", "gauge", "Server connections pooled."};
  family_head(out, servers);
  sample(out, servers, nullptr, "", server_pool != nullptr ? server_pool->Count() : 0);
}

void cache(std::string& out) {
  CacheSection::Totals totals{};
  // Without a cache section, the default totals from Totals{} are shown.
  if (cache_section != nullptr) totals = cache_section->totals();
  const Family objects{"cache_objects", "gauge", "Objects in the cache index."};
  family_head(out, objects);
  sample(out, objects, nullptr, "", totals.objects);
  const Family memory_objects{"cache_memory_objects", "gauge", "Cache objects held in memory."};
  family_head(out, memory_objects);
  sample(out, memory_objects, nullptr, "", totals.mem_objects);
  const Family memory_bytes{"cache_memory_bytes", "gauge", "Bytes of cache objects in memory."};
  family_head(out, memory_bytes);
  sample(out, memory_bytes, nullptr, "", totals.mem_bytes);
}

void process(std::string& out) {
  std::array<std::uint64_t, 7> pages{};
  statm_read(pages, false);
  // statm counts pages, so each figure is multiplied by the page size: 2500 resident pages of 4096
  // bytes give 10240000 bytes.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const Family memory{"process_memory_bytes", "gauge", "Memory of the proxy process."};
  family_head(out, memory);
  sample(out, memory, "kind", "virtual", pages[0] * page);
  sample(out, memory, "kind", "resident", pages[1] * page);
  sample(out, memory, "kind", "shared", pages[2] * page);
}

}  // namespace

void metrics_count_status(int status) {
  // Only statuses 100 to 599 are counted; 99 or 600 would index outside the five slots.
  if (status >= 100 && status < 600)
    responses_by_class[static_cast<std::size_t>(status / 100 - 1)].fetch_add(
        1, std::memory_order_relaxed);
}

std::string metrics_label_escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        // Any other byte, including a carriage return, is copied as it is.
        out += ch;
    }
  }
  return out;
}

std::string metrics_text() {
  std::string out;
  out.reserve(8192);
  // When global_stats gives null, the statistics families are left out entirely, their HELP and
  // TYPE lines included.
  if (StatSet* set = global_stats()) statistics(out, *set);
  responses(out);
  threads_and_pools(out);
  cache(out);
  process(out);
  return out;
}
