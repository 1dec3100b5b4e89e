// The statistics sets the proxy keeps: the process-wide one (built once at start-up, lives as
// long as the process) and one per access rule (made with each rule record, shared by reference
// with the connections it admits, counted until the last reference goes). The request-level
// functions count into both. Each set finds the counters it counts most once, when it is
// built, so counting costs one group mutex and no name lookup. Locks: those of the groups
// (stat_groups.h); the process-wide set's pointer is set before any worker exists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stats/stat_groups.h"

struct CONNECTION_T;

// The counters of the fixed groups that events count.
enum class StatSlot {
  http_requests,
  ftp_requests,
  connect_requests,
  cache_hit,
  cache_miss,
  refresh_hit,
  refresh_miss,
  connections_ok,
  connections_failed,
  dns_failures,
  bytes_in,
  bytes_out,
  dns_hit,
  dns_miss,
  pool_hit,
  pool_miss,
};
inline constexpr std::size_t kStatSlots = static_cast<std::size_t>(StatSlot::pool_miss) + 1;

// The open-ended groups, one counter per key.
enum class StatKeyed { hosts, mimes, users, addresses };
inline constexpr std::size_t kStatKeyed = static_cast<std::size_t>(StatKeyed::addresses) + 1;

// The limit of the open-ended groups (which then show at most one counter fewer).
inline constexpr int STAT_LIMIT = 100;

class StatSet : public Stats {
 public:
  // Finds the slots' counters and the keyed groups by their names; a set without one of them
  // does not count it.
  void Bind();
  void Count(StatSlot slot, std::uint64_t amount = 1) {
    Stats::Increment(slots_[static_cast<std::size_t>(slot)], amount);
  }
  void Count(StatKeyed group, std::string_view key) {
    Stats::Count(keyed_[static_cast<std::size_t>(group)], key);
  }
  std::uint64_t Value(StatSlot slot) const {
    return Stats::Value(slots_[static_cast<std::size_t>(slot)]);
  }
  StatGroupView View(StatKeyed group) const {
    return Stats::View(keyed_[static_cast<std::size_t>(group)]);
  }

 private:
  std::array<StatHandle, kStatSlots> slots_{};
  std::array<StatGroup*, kStatKeyed> keyed_{};
};

// The process-wide set; null until globalstats_init.
StatSet* global_stats();
// Builds the process-wide set once (the start-up thread, before any worker exists).
void globalstats_init();
// A new per-rule set holding one reference, for its access rule record.
StatSet* userstats_init();

// Counts into the process-wide set and, when the connection has one, its rule's set.
void stat_count(CONNECTION_T* c, StatSlot slot);
void stat_count(CONNECTION_T* c, StatKeyed group, std::string_view key);
// Counts into the process-wide set only (connections, DNS, bytes, users, client addresses).
void stat_count_global(StatSlot slot, std::uint64_t amount = 1);
void stat_count_global(StatKeyed group, std::string_view key);

// The request-level functions under the names the rest of the proxy knows them by.
inline void statincr_httprequests(CONNECTION_T* c) {
  stat_count(c, StatSlot::http_requests);
}
inline void statincr_ftprequests(CONNECTION_T* c) {
  stat_count(c, StatSlot::ftp_requests);
}
inline void statincr_connectrequests(CONNECTION_T* c) {
  stat_count(c, StatSlot::connect_requests);
}
inline void statincr_cachehit(CONNECTION_T* c) {
  stat_count(c, StatSlot::cache_hit);
}
inline void statincr_cachemiss(CONNECTION_T* c) {
  stat_count(c, StatSlot::cache_miss);
}
inline void statincr_cacherefreshhit(CONNECTION_T* c) {
  stat_count(c, StatSlot::refresh_hit);
}
inline void statincr_cacherefreshmiss(CONNECTION_T* c) {
  stat_count(c, StatSlot::refresh_miss);
}
inline void statincr_hosts(CONNECTION_T* c, std::string_view host) {
  stat_count(c, StatKeyed::hosts, host);
}
// The key is the Content-Type without its parameters.
void statincr_mimes(CONNECTION_T* c, std::string_view content_type);
inline void statincr_ipaddresses(std::string_view address) {
  stat_count_global(StatKeyed::addresses, address);
}

// ---- process figures, shared with the performance log and the metrics

// The seven numbers of /proc/self/statm in pages (size, resident, shared, text, library, data,
// dirty); false with all 0 when the file cannot be read or does not hold seven numbers. With
// `log_failure`, an unreadable file is logged as an error.
bool statm_read(std::array<std::uint64_t, 7>& pages, bool log_failure);
// Where statm_read reads (tests point it elsewhere).
extern std::string statm_path;
