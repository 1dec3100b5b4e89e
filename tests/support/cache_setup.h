// What the object-cache integration tests share: the sample configuration with a cache section of
// the test's choosing (its stores in the test's own directories), a browser that talks to the
// proxy through libcurl, bodies that tell their path and offset apart so that a wrong or torn
// object shows, and readers of the access log and of a store directory. No shared state: each
// object belongs to the test thread that made it (ProxyClient: one per thread).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "curl_reply.h"
#include "harness.h"

namespace qvtest {

// Holds origin threads (a body's `fill`) back until the test opens it; every wait has a
// deadline. `waiting` counts the threads held now.
class Gate {
 public:
  void wait_open(std::chrono::seconds deadline) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, deadline, [this] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

struct CacheStoreSettings {
  std::string directory;  // absolute
  std::string size_limit = "256M";
  std::string clean_amount = "16M";
  bool checksum = false;
  std::string profiles;
};
CacheStoreSettings disk_store(std::string directory, std::string size_limit = "256M",
                              std::string clean_amount = "16M");

struct CacheRefreshSettings {
  std::string profiles;
  int cache = 1;
  unsigned lm_minimum = 0;
  unsigned maximum_age = 86400 * 30;
  unsigned heuristic_maximum_age = 86400 * 30;
  unsigned lm_factor = 10;
};

struct CacheSettings {
  bool enabled = true;
  bool violations = false;
  std::string memory_size = "64M";
  std::string memory_free_extra = "8M";
  std::string min_size = "0";
  std::string max_size = "32M";
  unsigned journal_entries = 0;
  unsigned clean_interval = 0;
  int store_policy = 0;
  int icp_port = 0;                        // the UDP port peers query (0: none)
  std::vector<CacheStoreSettings> stores;  // none: the cache lives in memory only
  std::vector<CacheRefreshSettings> refresh = {CacheRefreshSettings{}};
};

// The configuration's cache section as `cache` says (made when the configuration has none).
void set_cache_section(pugi::xml_node root, const CacheSettings& cache);

// The sample configuration listening on 127.0.0.1:`port`, one set of connection properties for
// everybody (short time-outs, no buffering wait, no compression towards the client), no time-of-day
// profiles, built-in templates, and the cache section as `cache` says.
std::string cache_config_text(const CacheSettings& cache, int port, const TempDir& dir);

// One browser: its connection to the proxy is kept alive between its requests.
class ProxyClient {
 public:
  explicit ProxyClient(int proxy_port);
  ~ProxyClient();
  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;

  // `headers` are whole request lines ("Cache-Control: no-cache"); a body is sent with any
  // method but GET.
  Reply fetch(const std::string& url, const std::vector<std::string>& headers = {},
              const std::string& method = "GET", const std::string& body = "");

 private:
  CURL* handle_;
  std::string proxy_;
};

// A body of `size` bytes whose every 64-byte line names `path` and its own offset, so that a body
// from another path, a shifted piece or a truncation never compares equal.
class PathBody {
 public:
  PathBody(std::string path, uint64_t size) : path_(std::move(path)), size_(size) {}
  uint64_t size() const { return size_; }
  // The n bytes that start at `offset` (for an origin response's fill).
  void fill(uint64_t offset, char* out, size_t n) const;
  std::string whole() const;

 private:
  std::string line(uint64_t index) const;
  std::string path_;
  uint64_t size_;
};

// `t` as an HTTP date (IMF-fixdate).
std::string http_date(time_t t);

// An access-log record split into its blank-separated fields: 3 is "CODE/status", 6 the URL.
std::vector<std::string> access_fields(const std::string& record);
// The cache codes ("TCP_HIT", ...) of the access records for `url`, oldest first.
std::vector<std::string> cache_codes(const std::string& access_log, const std::string& url);

// Bytes of the regular files under a store directory, its journals aside, and their number.
struct StoreUsage {
  uint64_t bytes = 0;
  size_t files = 0;
};
StoreUsage store_usage(const std::string& directory);

}  // namespace qvtest
