/*
 * Builds what the cache integration tests need. cache_config_text loads the sample configuration,
 * replaces the general properties, templates, listen address and profiles, then hands the root to
 * set_cache_section and serialises the result. ProxyClient sends each request through one curl
 * easy handle that it reuses across fetches. PathBody computes each 64-byte line on demand, so
 * `fill` can start at any offset without holding the body. The log and directory readers parse
 * access records and total a store's files.
 */
#include "cache_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <sstream>

#include "daemon.h"

namespace qvtest {

namespace {

// Appends a new store element on each call; set_cache_section removes the old ones first, so
// repeated calls do not pile up stores.
void add_store(pugi::xml_node cache, const CacheStoreSettings& s) {
  // The flag is written as "true" or "false" text, the way the configuration spells booleans.
  set_children(cache.append_child("store"), {{"enabled", "true"},
                                             {"comment", "test store"},
                                             {"profiles", s.profiles},
                                             {"directory", s.directory},
                                             {"size_limit", s.size_limit},
                                             {"clean_amount", s.clean_amount},
                                             {"checksum", s.checksum ? "true" : "false"}});
}

void add_refresh(pugi::xml_node cache, const CacheRefreshSettings& r) {
  set_children(cache.append_child("refresh"),
               {{"enabled", "true"},
                {"comment", "test rule"},
                {"profiles", r.profiles},
                {"cache", std::to_string(r.cache)},
                {"lm_minimum", std::to_string(r.lm_minimum)},
                {"maximum_age", std::to_string(r.maximum_age)},
                {"heuristic_maximum_age", std::to_string(r.heuristic_maximum_age)},
                {"lm_factor", std::to_string(r.lm_factor)}});
}

}  // namespace

// Reuses the existing cache element or appends one. prefetch_window and icp_timeout are fixed here
// because CacheSettings has no fields for them.
void set_cache_section(pugi::xml_node root, const CacheSettings& c) {
  pugi::xml_node cache = root.child("cache");
  if (!cache) cache = root.append_child("cache");
  set_children(cache, {{"enabled", c.enabled ? "true" : "false"},
                       {"violations", c.violations ? "true" : "false"},
                       {"memory_size", c.memory_size},
                       {"memory_free_extra", c.memory_free_extra},
                       {"min_size", c.min_size},
                       {"max_size", c.max_size},
                       {"prefetch_window", "60"},
                       {"icp_port", std::to_string(c.icp_port)},
                       {"icp_timeout", "2"},
                       {"store_policy", std::to_string(c.store_policy)},
                       {"journal_entries", std::to_string(c.journal_entries)},
                       {"clean_interval", std::to_string(c.clean_interval)}});
  // Dropping every store and refresh element before adding `c`'s own means the sample's entries
  // never survive. An empty `c.stores` therefore leaves no store element at all.
  remove_children(cache, "store");
  remove_children(cache, "refresh");
  for (const CacheStoreSettings& s : c.stores) add_store(cache, s);
  for (const CacheRefreshSettings& r : c.refresh) add_refresh(cache, r);
}

// Only the directory and the two sizes are set; checksum stays false and profiles stays empty.
CacheStoreSettings disk_store(std::string directory, std::string size_limit,
                              std::string clean_amount) {
  CacheStoreSettings s;
  s.directory = std::move(directory);
  s.size_limit = std::move(size_limit);
  s.clean_amount = std::move(clean_amount);
  return s;
}

std::string cache_config_text(const CacheSettings& cache, int port, const TempDir& dir) {
  pugi::xml_document doc;
  // A failed load marks the test failed but does not stop it, so the text is still built from
  // whatever `doc` holds.
  EXPECT_TRUE(sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");

  pugi::xml_node general = root.child("general");
  // Removing before appending leaves exactly one properties element, whatever the sample
  // contained.
  remove_children(general, "properties");
  set_children(general.append_child("properties"), {{"enabled", "true"},
                                                    {"comment", "everybody"},
                                                    {"groups", ""},
                                                    {"profiles", ""},
                                                    {"ctimeout", "5"},
                                                    {"timeout", "20"},
                                                    {"keeptimeout", "10"},
                                                    {"maxdbuffer", "2M"},
                                                    {"maxubuffer", "1M"},
                                                    {"bufferwait", "0"},
                                                    {"cportrange", "443"},
                                                    {"encodemime", ""},
                                                    {"compressout", "false"},
                                                    {"compressin", "client"},
                                                    {"xforwardedfor", "false"},
                                                    {"via", "true"}});

  pugi::xml_node templates = root.child("templates");
  // The templates directory is set to the test's own directory, and the sample's template entries
  // are removed.
  set_child(templates, "directory", dir.path());
  remove_children(templates, "template");

  pugi::xml_node listen = root.child("network").child("listen");
  // Only the port varies per test; the address is fixed to loopback.
  set_child(listen, "port", std::to_string(port));
  set_child(listen, "address", "127.0.0.1");

  // Profiles by time of day would make what a request carries depend on the clock.
  remove_children(root.child("profiles"), "profile");

  set_cache_section(root, cache);

  std::ostringstream out;
  doc.save(out);
  return out.str();
}

ProxyClient::ProxyClient(int proxy_port)
    : handle_(curl_easy_init()), proxy_(loopback_proxy(proxy_port)) {}

ProxyClient::~ProxyClient() {
  curl_easy_cleanup(handle_);
}

Reply ProxyClient::fetch(const std::string& url, const std::vector<std::string>& headers,
                         const std::string& method, const std::string& body) {
  curl_slist* list = nullptr;
  // curl would announce the body and wait for a 100 first.
  list = curl_slist_append(list, "Expect:");
  for (const std::string& line : headers) list = curl_slist_append(list, line.c_str());
  // The lambda sets this request's options on the handle. `list`, `method` and `body` must outlive
  // the transfer, which they do because they are freed only after proxy_fetch returns.
  Reply r = proxy_fetch(
      proxy_, url,
      [&](CURL* h) {
        // Bounds a whole transfer to 60 seconds, so a hung proxy fails the test instead of
        // blocking it.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
        if (method == "HEAD") {
          // A HEAD answer announces a body it does not carry: curl must not wait for it.
          curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (method != "GET") {
          // Any method other than GET or HEAD is sent as a custom verb that carries `body`.
          curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
          // Sending the explicit size means a body with NUL bytes is not cut at the first one, as
          // it would be if curl measured it with strlen.
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
      },
      handle_);
  // The reused handle would otherwise keep a pointer to the list freed on the next line, and a
  // later fetch would send headers from freed memory.
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return r;
}

// Builds line `index` as the path, then a space, the line's byte offset as 12 hex digits and a
// space, then letters padded out to 63 characters plus a newline, making 64 bytes. For "/a" at
// index 2 the head is "/a 000000000080 " (16 characters). The first letter is then 'a' + (2*7 +
// 16) % 26, which is 'e'. A path longer than 49 characters is cut by the resize, so every line
// stays 64 bytes.
std::string PathBody::line(uint64_t index) const {
  char head[48];
  std::snprintf(head, sizeof head, " %012llx ", static_cast<unsigned long long>(index * 64));
  std::string l = path_ + head;
  // Characters that move with the line number, so that no two lines of a body look alike.
  while (l.size() < 63) l += static_cast<char>('a' + (index * 7 + l.size()) % 26);
  l.resize(63);
  l += '\n';
  return l;
}

void PathBody::fill(uint64_t offset, char* out, size_t n) const {
  for (size_t done = 0; done < n;) {
    uint64_t at = offset + done;
    std::string l = line(at / 64);
    size_t from = static_cast<size_t>(at % 64);
    size_t take = std::min(n - done, l.size() - from);
    std::memcpy(out + done, l.data() + from, take);
    done += take;
  }
}

std::string PathBody::whole() const {
  // When `size_` is not a multiple of 64, the last line is cut short and has no newline.
  std::string s(static_cast<size_t>(size_), '\0');
  fill(0, s.data(), s.size());
  return s;
}

std::string http_date(time_t t) {
  struct tm parts {};
  // gmtime_r gives UTC without touching shared static state. The fixed day and month names keep
  // the output independent of the locale.
  gmtime_r(&t, &parts);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return buf;
}

std::vector<std::string> access_fields(const std::string& record) {
  std::vector<std::string> fields;
  std::istringstream in(record);
  // Extraction splits on any run of whitespace, so repeated blanks never produce empty fields.
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::vector<std::string> cache_codes(const std::string& access_log, const std::string& url) {
  std::vector<std::string> codes;
  for (const std::string& record : log_records(access_log)) {
    std::vector<std::string> f = access_fields(record);
    // Records with seven fields or fewer are skipped. The code is the part of field 3 before '/',
    // so "TCP_HIT/200" gives "TCP_HIT"; a field without '/' is kept whole.
    if (f.size() > 6 && f[6] == url) codes.push_back(f[3].substr(0, f[3].find('/')));
  }
  return codes;
}

StoreUsage store_usage(const std::string& directory) {
  StoreUsage usage;
  std::error_code ec;
  // Any iteration error stops the walk without an error, and the usage counted so far is returned.
  for (auto it = std::filesystem::recursive_directory_iterator(directory, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names starting with "journal" are skipped in every subdirectory, not only at the top.
    if (name.starts_with("journal")) continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    uint64_t size = std::filesystem::file_size(it->path(), fec);
    if (fec) continue;  // deleted meanwhile
    usage.bytes += size;
    ++usage.files;
  }
  return usage;
}

}  // namespace qvtest
