#include "stats/stats.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/filebuf.h"
#include "cache/cachemap.h"
#include "config/xml.h"
#include "core/log.h"
#include "core/options.h"
#include "core/signals.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/interface_pages.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/serverpool.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/access.h"
#include "stats/metrics.h"
#include "stats/performance_log.h"
#include "stats/stat_sets.h"

namespace {

constexpr const char* kStats = "stats";
// The check thread sleeps in a wait the stop wakes, so it ends at once unless a record is
// being written to a stalled disk: the stop does not wait for that longer than this.
constexpr std::chrono::milliseconds kCheckStopDeadline{2000};

void perf_add(PerfCounter counter, std::uint64_t amount = 1) {
  if (PerformanceLog* log = performance_log()) log->Add(counter, amount);
}

void perf_set(PerfCounter counter, std::uint64_t value) {
  if (PerformanceLog* log = performance_log()) log->Set(counter, value);
}

// The pipeline names the counter by its group and the counter's own name or key.
Verdict count_request(CONNECTION_T* c, const char* group, const char* counter) {
  if (group == nullptr || counter == nullptr) return Verdict::proceed;
  const std::string_view name(group);
  if (name == "requests") {
    if (std::strcmp(counter, "http") == 0)
      statincr_httprequests(c);
    else if (std::strcmp(counter, "connect") == 0)
      statincr_connectrequests(c);
    else if (std::strcmp(counter, "ftp") == 0)
      statincr_ftprequests(c);
  } else if (name == "hosts") {
    statincr_hosts(c, counter);
  } else if (name == "mime" || name == "mimes") {
    statincr_mimes(c, counter);
  } else if (name == "users") {
    stat_count_global(StatKeyed::users, counter);
  } else if (name == "ip addresses") {
    statincr_ipaddresses(counter);
  }
  return Verdict::proceed;
}

// How the cache served the request, from its log record.
void count_cache(CONNECTION_T* c) {
  switch (c->log.cachecode_id()) {
    case CACHE_HIT:
    case CACHE_IMS_HIT:
      statincr_cachehit(c);
      break;
    case CACHE_MISS:
    case CACHE_IMS_MISS:
      statincr_cachemiss(c);
      break;
    case CACHE_REFRESH_HIT:
    case CACHE_REF_FAIL_HIT:
      statincr_cacherefreshhit(c);
      break;
    case CACHE_REFRESH_MISS:
    case CACHE_CLIENT_REFRESH:
      statincr_cacherefreshmiss(c);
      break;
    default:
      break;
  }
}

Verdict request_done(CONNECTION_T* c) {
  if (c->log.status == STATUS_NONE) return Verdict::proceed;
  count_cache(c);
  metrics_count_status(c->log.status);
  perf_add(PerfCounter::requests_completed);
  return Verdict::proceed;
}

void net_event(NetEvent event) {
  switch (event) {
    case NetEvent::connect_ok:
      stat_count_global(StatSlot::connections_ok);
      perf_add(PerfCounter::new_connections);
      break;
    case NetEvent::connect_failed:
      stat_count_global(StatSlot::connections_failed);
      perf_add(PerfCounter::failed_connections);
      break;
    case NetEvent::connect_dns_failed:
      stat_count_global(StatSlot::dns_failures);
      break;
    case NetEvent::dns_hit:
      stat_count_global(StatSlot::dns_hit);
      perf_add(PerfCounter::dns_hits);
      break;
    case NetEvent::dns_miss:
      stat_count_global(StatSlot::dns_miss);
      perf_add(PerfCounter::dns_misses);
      break;
    case NetEvent::dns_failed:
      perf_add(PerfCounter::dns_failures);
      break;
    case NetEvent::connection_closed:
      perf_add(PerfCounter::connections_closed);
      break;
  }
}

void socket_bytes_moved(std::uint64_t bytes_in, std::uint64_t bytes_out) {
  if (bytes_in != 0) stat_count_global(StatSlot::bytes_in, bytes_in);
  if (bytes_out != 0) stat_count_global(StatSlot::bytes_out, bytes_out);
  perf_add(PerfCounter::bytes_in, bytes_in);
  perf_add(PerfCounter::bytes_out, bytes_out);
}

void serverpool_event(ServerPoolEvent event, long value) {
  switch (event) {
    case ServerPoolEvent::hit:
      stat_count_global(StatSlot::pool_hit);
      perf_add(PerfCounter::connection_pool_hits);
      break;
    case ServerPoolEvent::miss:
      stat_count_global(StatSlot::pool_miss);
      break;
    case ServerPoolEvent::pool_size:
      perf_set(PerfCounter::connection_pool_size,
               value < 0 ? 0 : static_cast<std::uint64_t>(value));
      break;
  }
}

void clientpool_event(ClientPoolEvent event, long value) {
  const std::uint64_t amount = value < 0 ? 0 : static_cast<std::uint64_t>(value);
  if (event == ClientPoolEvent::pool_size)
    perf_set(PerfCounter::clients_in_pool, amount);
  else
    perf_add(PerfCounter::threading_errors, amount);
}

void connection_handed_over(unsigned id) {
  if (PerformanceLog* log = performance_log()) log->Max(PerfCounter::connections_handled, id);
}

void cache_memory_changed(bool mapped) {
  perf_add(mapped ? PerfCounter::cache_objects_created : PerfCounter::cache_objects_deleted);
}

void stats_page(Filebuf* page, CGIMap&, CONNECTION_T*) {
  page->Add("<table class=\"statistics\">\n");
  if (StatSet* set = global_stats()) set->Display(page);
  page->Add("</table>\n");
}

void userstats_page(Filebuf* page, CGIMap&, CONNECTION_T* c) {
  auto* own = c != nullptr ? static_cast<StatSet*>(c->stats.get()) : nullptr;
  if (own == nullptr) {
    page->Add("<p>No statistics are kept for the access rule that admitted you.</p>\n");
    return;
  }
  page->Add("<table class=\"statistics\">\n");
  own->Display(page);
  page->Add("</table>\n");
}

void metrics_page(Filebuf* page, CGIMap&, CONNECTION_T*) {
  page->Add(metrics_text());
}

void pages_add() {
  interface_page_add({.name = "/stats",
                      .label = "Statistics",
                      .handler = stats_page,
                      .row = MenuRow::status,
                      .subsystem = kStats});
  interface_page_add({.name = "/userstats",
                      .label = "Your statistics",
                      .handler = userstats_page,
                      .row = MenuRow::none,
                      .subsystem = kStats,
                      .access = PageAccess::anyone});
  interface_page_add({.name = "/metrics",
                      .label = "Metrics",
                      .handler = metrics_page,
                      .row = MenuRow::none,
                      .subsystem = kStats,
                      .access = PageAccess::metrics,
                      .content_type = "text/plain; version=0.0.4; charset=utf-8"});
}

bool counting_off() {
  const char* setting = std::getenv("QUORVELIN_STATISTICS");
  return setting != nullptr && std::strcmp(setting, "off") == 0;
}

void counting_add() {
  access_rule_stats.add(+[]() -> Atom* { return userstats_init(); });
  pipeline_add(Phase::statistics, kStats, "count", count_request);
  pipeline_add(Phase::request_done, kStats, "cache, status, performance", request_done);
  net_events.add(net_event);
  socket_bytes.add(socket_bytes_moved);
  serverpool_events.add(serverpool_event);
  clientpool_events.add(clientpool_event);
  connection_handed.add(connection_handed_over);
  cachemap_memory.add(cache_memory_changed);
}

}  // namespace

void stats_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  globalstats_init();
  performance_log_init(options().performance_log_file);
  pages_add();
  if (counting_off())
    putlog(LOG_DEBUG, "statistics: counting is off (QUORVELIN_STATISTICS=off)");
  else
    counting_add();
  startup_configure.add(performance_check_start);
  signals_on_rotate(performance_log_rotate);
  signals_on_stop(StopStep::listeners, [] { performance_check_stop(kCheckStopDeadline); });
}
