#include "stats/stat_sets.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/timeval.h"
#include "core/global.h"
#include "core/log.h"
#include "http/connection.h"
#include "upstream/icp_server.h"

std::string statm_path = "/proc/self/statm";

namespace {

struct SlotName {
  StatSlot slot;
  const char* group;
  const char* counter;
};

constexpr SlotName kSlotNames[] = {
    {StatSlot::http_requests, "requests", "HTTP requests"},
    {StatSlot::ftp_requests, "requests", "FTP requests"},
    {StatSlot::connect_requests, "requests", "CONNECT requests"},
    {StatSlot::cache_hit, "cache", "hit"},
    {StatSlot::cache_miss, "cache", "miss"},
    {StatSlot::refresh_hit, "cache refresh", "hit"},
    {StatSlot::refresh_miss, "cache refresh", "miss"},
    {StatSlot::connections_ok, "network", "successful connections"},
    {StatSlot::connections_failed, "network", "failed connections"},
    {StatSlot::dns_failures, "network", "DNS failures"},
    {StatSlot::bytes_in, "network", "bytes in"},
    {StatSlot::bytes_out, "network", "bytes out"},
    {StatSlot::dns_hit, "DNS cache", "hit"},
    {StatSlot::dns_miss, "DNS cache", "miss"},
    {StatSlot::pool_hit, "connection pool", "hit"},
    {StatSlot::pool_miss, "connection pool", "miss"},
};

constexpr const char* kKeyedNames[kStatKeyed] = {"hosts", "mimes", "users", "ip addresses"};

StatSet* the_global_stats = nullptr;

RUSAGE_TOTALS rusage_totals() {
  MutexLock lock(global.lock);
  return global.rusage;
}

std::string time_text(const timeval& t) {
  std::unique_ptr<char, decltype(&std::free)> text(timeval_to_string(&t), &std::free);
  return text ? std::string(text.get()) : std::string();
}

std::uint64_t statm_bytes(std::size_t field) {
  std::array<std::uint64_t, 7> pages{};
  statm_read(pages, true);
  return pages[field] * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void add_keyed_group(Stats& set, const char* name) {
  set.AddGroup(name, StatKind::distribution);
  set.Limit(name, STAT_LIMIT, StatEviction::oldest);
}

void add_counters(Stats& set, const char* group, StatKind kind,
                  std::initializer_list<const char*> names, StatType type = StatType::number) {
  set.AddGroup(group, kind);
  for (const char* name : names) set.AddCounter(group, name, type);
}

// The groups a rule's set and the process-wide set share, in the order they are shown.
void add_request_groups(Stats& set) {
  add_counters(set, "requests", StatKind::values,
               {"HTTP requests", "FTP requests", "CONNECT requests"});
}

void add_cache_groups(Stats& set) {
  add_counters(set, "cache", StatKind::distribution, {"hit", "miss"});
  add_counters(set, "cache refresh", StatKind::distribution, {"hit", "miss"});
}

void add_system_group(Stats& set) {
  constexpr const char* kSystem = "system";
  set.AddGroup(kSystem, StatKind::values);
  set.AddCounter(
      kSystem, "user time", +[] { return time_text(rusage_totals().utime); }, StatType::text);
  set.AddCounter(
      kSystem, "system time", +[] { return time_text(rusage_totals().stime); }, StatType::text);
  set.AddCounter(
      kSystem, "memory resident", +[] { return statm_bytes(1); }, StatType::size);
  set.AddCounter(
      kSystem, "memory size", +[] { return statm_bytes(0); }, StatType::size);
  set.AddCounter(
      kSystem, "memory shared", +[] { return statm_bytes(2); }, StatType::size);
  set.AddCounter(
      kSystem, "minor pagefaults",
      +[] { return static_cast<std::uint64_t>(rusage_totals().minflt); }, StatType::number);
  set.AddCounter(
      kSystem, "major pagefaults",
      +[] { return static_cast<std::uint64_t>(rusage_totals().majflt); }, StatType::number);
}

// What the peers asked and what became of it, read from the answering thread's own counters.
void add_icp_group(Stats& set) {
  constexpr const char* kIcp = "ICP";
  set.AddGroup(kIcp, StatKind::values);
  set.AddCounter(
      kIcp, "hit", +[] { return icp_counts().hits; }, StatType::number);
  set.AddCounter(
      kIcp, "miss", +[] { return icp_counts().misses; }, StatType::number);
  set.AddCounter(
      kIcp, "invalid", +[] { return icp_counts().invalid; }, StatType::number);
  set.AddCounter(
      kIcp, "dropped", +[] { return icp_counts().dropped; }, StatType::number);
}

StatSet* rule_set(CONNECTION_T* c) {
  // A connection's `stats` only ever holds a statistics set.
  return c != nullptr ? static_cast<StatSet*>(c->stats.get()) : nullptr;
}

}  // namespace

void StatSet::Bind() {
  for (const SlotName& name : kSlotNames)
    slots_[static_cast<std::size_t>(name.slot)] = Handle(name.group, name.counter);
  for (std::size_t i = 0; i < kStatKeyed; ++i) keyed_[i] = Group(kKeyedNames[i]);
}

StatSet* global_stats() {
  return the_global_stats;
}

void globalstats_init() {
  if (the_global_stats != nullptr) return;
  auto set = std::make_unique<StatSet>();
  add_system_group(*set);
  add_request_groups(*set);
  add_counters(*set, "network", StatKind::values,
               {"successful connections", "failed connections", "DNS failures"});
  set->AddCounter("network", "bytes in", StatType::size);
  set->AddCounter("network", "bytes out", StatType::size);
  add_counters(*set, "DNS cache", StatKind::distribution, {"hit", "miss"});
  add_cache_groups(*set);
  add_counters(*set, "connection pool", StatKind::distribution, {"hit", "miss"});
  add_icp_group(*set);
  for (const char* name : kKeyedNames) add_keyed_group(*set, name);
  set->Bind();
  the_global_stats = set.release();  // lives as long as the process
}

StatSet* userstats_init() {
  auto set = std::make_unique<StatSet>();
  add_request_groups(*set);
  add_cache_groups(*set);
  add_keyed_group(*set, "hosts");
  add_keyed_group(*set, "mimes");
  set->Bind();
  return set.release();  // its one reference belongs to the caller
}

void stat_count(CONNECTION_T* c, StatSlot slot) {
  stat_count_global(slot);
  if (StatSet* own = rule_set(c)) own->Count(slot);
}

void stat_count(CONNECTION_T* c, StatKeyed group, std::string_view key) {
  stat_count_global(group, key);
  if (StatSet* own = rule_set(c)) own->Count(group, key);
}

void stat_count_global(StatSlot slot, std::uint64_t amount) {
  if (the_global_stats != nullptr) the_global_stats->Count(slot, amount);
}

void stat_count_global(StatKeyed group, std::string_view key) {
  if (the_global_stats != nullptr) the_global_stats->Count(group, key);
}

void statincr_mimes(CONNECTION_T* c, std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  stat_count(c, StatKeyed::mimes, type);
}

bool statm_read(std::array<std::uint64_t, 7>& pages, bool log_failure) {
  pages.fill(0);
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(statm_path.c_str(), "r"),
                                                     &std::fclose);
  if (!file) {
    if (log_failure) putlog(LOG_ERROR, "failed to open %s", statm_path.c_str());
    return false;
  }
  char line[256];
  if (std::fgets(line, sizeof line, file.get()) == nullptr) {
    if (log_failure) putlog(LOG_ERROR, "failed to read from %s", statm_path.c_str());
    return false;
  }
  unsigned long long v[7];
  if (std::sscanf(line, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &v[6]) != 7)
    return false;
  for (std::size_t i = 0; i < 7; ++i) pages[i] = v[i];
  return true;
}
