#include "threats/site_category.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/cgimap.h"
#include "base/dns_name.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "config/field_table.h"
#include "config/xml.h"
#include "core/log.h"
#include "core/options.h"
#include "core/signals.h"
#include "core/threads.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/interface_pages.h"
#include "http/pipeline.h"
#include "http/request_admission.h"

SiteCategorySection* site_category_section = nullptr;

namespace {

const FieldTable<CategorySettings> kGlobalFields{
    {"enabled", Field::BOOL, &CategorySettings::enabled},
    {"hints_directory", Field::STRING, &CategorySettings::hints_directory},
    {"zone", Field::STRING, &CategorySettings::zone},
};

const FieldTable<CategoryRule> kRuleFields{
    {"enabled", Field::BOOL, &CategoryRule::enabled},
    {"comment", Field::STRING, &CategoryRule::comment},
    {"log", Field::BOOL, &CategoryRule::log},
    {"groups", Field::STRING_LIST, &CategoryRule::groups},
    {"profiles", Field::STRING_LIST, &CategoryRule::profiles},
    {"categories", Field::STRING_LIST, &CategoryRule::categories},
    {"score_range", Field::STRING, &CategoryRule::score_range},
    {"add_profiles", Field::STRING_LIST, &CategoryRule::add_profiles},
    {"remove_profiles", Field::STRING_LIST, &CategoryRule::remove_profiles},
};

constexpr const char* kCacheFile = "vostrines.cache";
constexpr const char* kHintSuffix = ".vostrines";
constexpr size_t kSiteNameMax = 1024;
constexpr size_t kLineMax = 4096;  // longer lines are no records of these files
constexpr int kAnswerSize = 1024;  // the service's answer is read up to this size
constexpr int kDumpPeriodSeconds = 60;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// A decimal integer up to its first other character, as the score ranges are written.
int leading_int(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > INT32_MAX) value = INT32_MAX + 1LL;  // stays out of range without wrapping
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// The scores the service gives the site; nothing when it cannot be asked or knows no category.
std::optional<SiteScores> service_scores(std::string_view site, const std::string& zone) {
  const std::string name = std::string(site) + "." + zone;
  // The site comes from a request's Host: a text that cannot be a name is never put to the
  // resolver (a name that cannot exist has no categories).
  if (!dns_name_valid(name)) {
    putlog(LOG_PROFILES | LOG_DEBUG, "Vostrines: %s is no DNS name: not looked up",
           std::string(site).c_str());
    return std::nullopt;
  }
  uint8_t answer[kAnswerSize];
  const int n = mx_query(name, answer, sizeof answer);
  SiteScores scores{};
  if (n <= 0 || mx_answer_scores(answer, static_cast<size_t>(n), scores) <= 0) {
    putlog(LOG_ERROR, "Vostrines: failed to lookup site: %s", std::string(site).c_str());
    return std::nullopt;
  }
  return scores;
}

// ------------------------------------------------------------ the background thread --

// What the background thread waits on: a new enabled configuration, or the stop.
struct Dumper {
  Mutex lock;
  std::condition_variable wake;
  bool changed GUARDED_BY(lock) = false;
  bool stopping GUARDED_BY(lock) = false;
  bool running GUARDED_BY(lock) = false;
};
Dumper dumper;

void dumper_wake() {
  MutexLock lock(dumper.lock);
  dumper.changed = true;
  dumper.wake.notify_all();
}

// Waits up to `seconds` for a change or the stop; true when stopping.
bool dumper_wait(int seconds) {
  MutexLock lock(dumper.lock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!dumper.changed && !dumper.stopping)
    if (dumper.wake.wait_until(lock.native(), until) == std::cv_status::timeout) break;
  dumper.changed = false;
  return dumper.stopping;
}

bool dumper_stopping() {
  MutexLock lock(dumper.lock);
  return dumper.stopping;
}

// The sites of the access-log feed: each one looked up (asking the service for those not
// known), then the file is deleted, so that a restart does not ask again.
void feed_process(const std::string& zone) {
  const char* feed = options().feed_file;
  if (feed[0] == '\0') return;
  std::ifstream in(feed);
  if (!in) {
    putlog(LOG_DEBUG, "[system: open_2:%d:%s], in %s, failed to open vostrinefeed: %s", errno,
           std::strerror(errno), "feed_process", feed);
    return;
  }
  int lines = 0;
  std::string line;
  // A stop ends the reading between two lookups, so that shutdown never waits on the whole feed.
  while (!dumper_stopping() && std::getline(in, line)) {
    ++lines;
    line = line.substr(0, std::min(line.find('\r'), kSiteNameMax));
    if (!line.empty()) site_scores_lookup(line, zone);
  }
  putlog(LOG_DEBUG, "Vostrines: read from vostrinefeed:%s, records: %d", feed, lines);
  std::remove(feed);
}

void* dump_thread(void*) {
  bool loaded = false;
  for (;;) {
    CategorySettings settings;
    if (site_category_section != nullptr) {
      const CategorySettings& current = site_category_section->settings();
      settings.enabled = current.enabled;
      settings.hints_directory = current.hints_directory;
      settings.zone = current.zone;
    }
    if (settings.enabled && !loaded) {
      loaded = true;
      if (!settings.hints_directory.empty())
        site_scores_files_load(site_cache(), settings.hints_directory);
      feed_process(settings.zone);
    }
    if (settings.enabled && !settings.hints_directory.empty())
      site_scores_file_save(site_cache(), settings.hints_directory);
    if (dumper_wait(kDumpPeriodSeconds)) break;
  }
  MutexLock lock(dumper.lock);
  dumper.running = false;
  dumper.wake.notify_all();
  return nullptr;
}

void dump_thread_start() {
  {
    MutexLock lock(dumper.lock);
    if (dumper.running) return;
    dumper.running = true;
    dumper.stopping = false;
  }
  if (thread_create_internal(dump_thread, nullptr) < 0) {
    MutexLock lock(dumper.lock);
    dumper.running = false;
  }
}

// The stop: the thread ends (a feed being read finishes its current lookup first, bounded by
// the resolver's time-out), then the cache is written once more.
void dump_final() {
  {
    MutexLock lock(dumper.lock);
    dumper.stopping = true;
    dumper.wake.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dumper.running)
      if (dumper.wake.wait_until(lock.native(), until) == std::cv_status::timeout) break;
  }
  if (site_category_section == nullptr) return;
  const CategorySettings& s = site_category_section->settings();
  if (s.enabled && !s.hints_directory.empty())
    site_scores_file_save(site_cache(), s.hints_directory);
}

// ------------------------------------------------------------------ the test page --

void score_rows(Filebuf* page, const char* row_class, const SiteScores& scores, size_t from,
                size_t to) {
  page->Addf("<tr class=\"%s\"><th>Category</th>", row_class);
  for (size_t slot = from; slot < to; ++slot)
    page->Add("<td>" +
              std::string(slot < kSiteCategories.size() ? kSiteCategories[slot].label : "") +
              "</td>");
  page->Addf("</tr>\n<tr class=\"%s\"><th>Score</th>", row_class);
  for (size_t slot = from; slot < to; ++slot) page->Addf("<td>%d</td>", scores[slot]);
  page->Add("</tr>\n");
}

void interface_page_vostrine(Filebuf* page, CGIMap& parameters, CONNECTION_T*) {
  const std::string domains = parameters["domain"];
  if (domains.empty()) {
    page->Add(
        "<table class=\"bigdialog\">\n<tr><th>Hostname</th></tr>\n<tr><td>"
        "<form action=\"vostrine\" method=\"POST\">\n" +
        form_token_field(parameters) +
        "<label>Enter the comma separated list of domains to identify Vostrine "
        "<input type=\"text\" name=\"domain\" size=\"125\"></label><br>\n"
        "<label><input type=\"radio\" name=\"refresh\" value=\"yes\" checked> yes</label>\n"
        "<label><input type=\"radio\" name=\"refresh\" value=\"no\"> no</label><br>\n"
        "<input type=\"submit\" value=\"Submit\">\n</form></td></tr>\n</table>\n");
    return;
  }
  const std::string zone =
      site_category_section != nullptr ? site_category_section->settings().zone : "";
  const bool refresh = parameters["refresh"] == "yes";
  page->Add("<table class=\"list\">\n");
  bool odd = true;
  for (const std::string& domain : StringList(domains, ',')) {
    if (domain.empty()) continue;
    if (refresh) site_cache().forget(domain);
    const char* row_class = odd ? "listodd" : "listeven";
    odd = !odd;
    page->Add("<tr><th colspan=\"17\">" + html_text(domain) + "</th></tr>\n");
    SiteScores scores{};
    if (const std::optional<SiteScores> found = site_scores_lookup(domain, zone)) scores = *found;
    score_rows(page, row_class, scores, 0, 16);
    score_rows(page, row_class, scores, 16, SITE_SCORE_SLOTS);
  }
  page->Add("</table>\n");
}

}  // namespace

// ------------------------------------------------------------------ site cache --

SiteCache& site_cache() {
  static SiteCache cache;
  return cache;
}

std::optional<SiteScores> SiteCache::find(std::string_view site) const {
  const std::string key = lowered(site);
  ReadLock lock(lock_);
  auto it = sites_.find(key);
  if (it == sites_.end()) return std::nullopt;
  return it->second;
}

bool SiteCache::add(std::string_view site, const SiteScores& scores) {
  std::string key = lowered(site);
  WriteLock lock(lock_);
  if (sites_.size() >= SITE_CACHE_MAX) return false;
  if (!sites_.emplace(std::move(key), scores).second) return false;
  ++unsaved_;
  return true;
}

bool SiteCache::forget(std::string_view site) {
  const std::string key = lowered(site);
  WriteLock lock(lock_);
  failures_.erase(key);
  return sites_.erase(key) != 0;
}

void SiteCache::failed(std::string_view site, time_t now) {
  std::string key = lowered(site);
  WriteLock lock(lock_);
  // Bounded like the sites: a full table starts again rather than grow.
  if (failures_.size() >= SITE_CACHE_MAX) failures_.clear();
  failures_[std::move(key)] = now;
}

bool SiteCache::recently_failed(std::string_view site, time_t now) const {
  const std::string key = lowered(site);
  ReadLock lock(lock_);
  auto it = failures_.find(key);
  return it != failures_.end() && now - it->second < SITE_FAILURE_SECONDS;
}

size_t SiteCache::size() const {
  ReadLock lock(lock_);
  return sites_.size();
}

size_t SiteCache::unsaved() const {
  ReadLock lock(lock_);
  return unsaved_;
}

std::string SiteCache::file_text(size_t* saved) const {
  ReadLock lock(lock_);
  std::string out;
  for (const auto& [site, scores] : sites_) {
    out += '\n';
    out += site;
    out += '\t';
    for (size_t slot = 0; slot < scores.size(); ++slot) {
      if (slot != 0) out += ',';
      out += std::to_string(scores[slot]);
    }
  }
  if (saved != nullptr) *saved = unsaved_;
  return out;
}

void SiteCache::mark_saved(size_t saved) {
  WriteLock lock(lock_);
  unsaved_ -= std::min(saved, unsaved_);
}

void SiteCache::clear() {
  WriteLock lock(lock_);
  sites_.clear();
  failures_.clear();
  unsaved_ = 0;
}

// ------------------------------------------------------------------ files --

bool site_scores_line_parse(std::string_view line, std::string& site, SiteScores& scores) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t name_end = line.find_first_of(" \t");
  if (name_end == 0 || name_end == std::string_view::npos || name_end > kSiteNameMax) return false;
  size_t at = line.find_first_not_of(" \t", name_end);
  if (at == std::string_view::npos) return false;
  SiteScores read{};
  for (size_t slot = 0; slot < read.size(); ++slot) {
    if (slot != 0) {
      if (at >= line.size() || line[at] != ',') return false;
      ++at;
    }
    const size_t start = at;
    if (at < line.size() && (line[at] == '-' || line[at] == '+')) ++at;
    const size_t digits = at;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) &&
           at - digits < 10)
      ++at;
    if (at == digits) return false;
    const long long value =
        std::strtoll(std::string(line.substr(start, at - start)).c_str(), nullptr, 10);
    if (value < INT32_MIN || value > INT32_MAX) return false;
    read[slot] = static_cast<int>(value);
  }
  // Trailing blanks are harmless; anything else after the 32nd score is not this format.
  if (line.find_first_not_of(" \t", at) != std::string_view::npos) return false;
  site.assign(line.substr(0, name_end));
  scores = read;
  return true;
}

int site_scores_file_load(SiteCache& cache, const std::string& path, int* skipped) {
  std::ifstream in(path);
  if (!in) return -1;
  int taken = 0;
  std::string line;
  std::string site;
  SiteScores scores{};
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") continue;  // the cache file starts with one
    if (line.size() <= kLineMax && site_scores_line_parse(line, site, scores)) {
      cache.add(site, scores);
      ++taken;
    } else if (skipped != nullptr) {
      ++*skipped;
    }
  }
  return taken;
}

namespace {

void file_load_logged(SiteCache& cache, const std::string& path, bool hint) {
  int skipped = 0;
  const int taken = site_scores_file_load(cache, path, &skipped);
  if (taken < 0) {
    if (hint)
      putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s", errno,
             std::strerror(errno), "site_scores_files_load", path.c_str());
    else
      putlog(LOG_WARNING | LOG_PROFILES,
             "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", errno,
             std::strerror(errno), "site_scores_files_load", path.c_str());
    return;
  }
  putlog(LOG_PROFILES, "Vostrines: read from %s, records: %d", path.c_str(), taken);
  if (skipped > 0)
    putlog(LOG_PROFILES | LOG_WARNING, "Vostrines: %s: skipped %d bad lines", path.c_str(),
           skipped);
}

}  // namespace

void site_scores_files_load(SiteCache& cache, const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    putlog(LOG_WARNING | LOG_PROFILES, "Vostrines: hints directory: %s, does not exist",
           directory.c_str());
    return;
  }
  std::vector<std::string> hints;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot, std::string::npos, kHintSuffix) == 0)
      hints.push_back(directory + "/" + name);
  }
  closedir(dir);
  // Hint files go first: for a site in both, the administrator's scores win over the cache's.
  std::sort(hints.begin(), hints.end());
  for (const std::string& path : hints) file_load_logged(cache, path, true);
  file_load_logged(cache, directory + "/" + kCacheFile, false);
}

bool site_scores_file_save(SiteCache& cache, const std::string& directory) {
  if (cache.unsaved() == 0) return false;
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    putlog(LOG_WARNING | LOG_PROFILES, "vostrines: failed to create the hints directory");
    return false;
  }
  size_t saved = 0;
  const std::string text = cache.file_text(&saved);
  const std::string path = directory + "/" + kCacheFile;
  const std::string fresh = path + ".new";
  FILE* out = std::fopen(fresh.c_str(), "w");
  if (out == nullptr) {
    putlog(LOG_ERROR | LOG_PROFILES, "Vostrines: failed to create %s", fresh.c_str());
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                       std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  std::fclose(out);
  // A failed write keeps the old file: a half-written cache would lose sites at the next start.
  if (!written) {
    putlog(LOG_ERROR | LOG_PROFILES, "Vostrines: failed to write %s", fresh.c_str());
    std::remove(fresh.c_str());
    return false;
  }
  if (std::rename(fresh.c_str(), path.c_str()) != 0) {
    putlog(LOG_ERROR, "Vostrines: failed to move %s -> %s", fresh.c_str(), path.c_str());
    return false;
  }
  cache.mark_saved(saved);
  return true;
}

std::optional<SiteScores> site_scores_lookup(std::string_view site, const std::string& zone) {
  if (std::optional<SiteScores> cached = site_cache().find(site)) return cached;
  const time_t now = time(nullptr);
  if (site_cache().recently_failed(site, now)) return std::nullopt;
  std::optional<SiteScores> scores = service_scores(site, zone);
  if (!scores) {
    site_cache().failed(site, now);
    return std::nullopt;
  }
  if (site_cache().add(site, *scores))
    putlog(LOG_DEBUG | LOG_PROFILES, "vostrines: cache[%zu]: Added :%s", site_cache().size(),
           std::string(site).c_str());
  return scores;
}

// ------------------------------------------------------------------ rules --

void score_range_parse(std::string_view text, int& low, int& high) {
  const size_t dash = text.rfind('-');
  if (dash == std::string_view::npos) {
    low = high = leading_int(text);
    return;
  }
  low = leading_int(text.substr(0, dash));
  high = leading_int(text.substr(dash + 1));
}

CategoryRule::CategoryRule(const FieldVector& f) {
  kRuleFields.fill(*this, f);
}

void category_rules_apply(const CategorySettings& settings, CONNECTION_T* c,
                          const SiteScores& scores, int pass) {
  if (!settings.enabled) return;
  for (const CategoryRule& rule : settings.rules) {
    if (!rule.enabled) continue;
    const bool selectors = !rule.groups.empty() || !rule.profiles.empty();
    if (pass == 0
            ? selectors
            : !(group_find(c->groups, rule.groups) && profile_find(c->profiles, rule.profiles)))
      continue;
    if (rule.categories.empty()) {
      if (rule.log)
        putlog(LOG_ERROR, "vostrines: [IP:%s] malformed entry: category not specified.",
               client_ip(c));
      continue;
    }
    if (rule.score_range.empty()) {
      if (rule.log)
        putlog(LOG_ERROR, "vostrines: [IP:%s] malformed entry: score range not specified.",
               client_ip(c));
      continue;
    }
    int low = 0;
    int high = 0;
    score_range_parse(rule.score_range, low, high);
    for (const std::string& category : rule.categories) {
      if (category.empty()) {
        if (rule.log)
          putlog(LOG_ERROR, "vostrines: [IP:%s] malformed entry: empty category name",
                 client_ip(c));
        continue;
      }
      const int slot = site_category_slot(category);
      if (slot < 0) continue;
      const int score = scores[static_cast<size_t>(slot)];
      if (score < low || score > high) continue;
      const std::string host = c->header != nullptr ? c->header->host.substr(0, 254) : "";
      for (const std::string& name : rule.add_profiles)
        if (profile_add(c->profiles, name, false) && rule.log)
          putlog(LOG_PROFILES, "Vostrines: host:%s Added: Profile: %s", host.c_str(), name.c_str());
      for (const std::string& name : rule.remove_profiles) {
        if (rule.log)
          putlog(LOG_PROFILES, "Vostrines: host:%s Removed: Profile: %s", host.c_str(),
                 name.c_str());
        profile_remove(c->profiles, name, false);
      }
      break;
    }
  }
}

// ------------------------------------------------------------------ section --

SiteCategorySection::SiteCategorySection() : Section("vostrines", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("rule", kRuleFields);
}

void SiteCategorySection::update() {
  CategorySettings set;
  kGlobalFields.fill(set, global_fields);
  // A switched-off section keeps no rules: nothing could apply them.
  if (set.enabled)
    for (const Item& item : subsection_get("rule")->items) set.rules.emplace_back(item.fields);
  const bool enabled = set.enabled;
  settings_.publish(std::move(set));
  if (enabled) dumper_wake();
}

void SiteCategorySection::evaluate(CONNECTION_T* c, int pass) {
  if (c == nullptr || c->header == nullptr || c->header->host.empty() ||
      isthis_interface_request(c))
    return;
  const CategorySettings& set = settings();
  if (!set.enabled) return;
  if (c->vostrines[0] == -1) {
    if (const std::optional<SiteScores> scores = site_scores_lookup(c->header->host, set.zone))
      std::copy(scores->begin(), scores->end(), c->vostrines);
  }
  SiteScores scores;
  std::copy(c->vostrines, c->vostrines + SITE_SCORE_SLOTS, scores.begin());
  category_rules_apply(set, c, scores, pass);
}

void site_category_install() {
  section_register("vostrines", [] { site_category_section = new SiteCategorySection(); });
  pipeline_add(
      Phase::site_scores, "threats", "site categories", +[](CONNECTION_T* c) {
        if (site_category_section != nullptr) site_category_section->evaluate(c, 0);
        return Verdict::proceed;
      });
  // After the profile rules (policy installs before this subsystem), so that rules with
  // selectors see the profiles those rules gave.
  pipeline_add(
      Phase::profiles, "threats", "site category rules", +[](CONNECTION_T* c) {
        if (site_category_section != nullptr) site_category_section->evaluate(c, 1);
        return Verdict::proceed;
      });
  startup_configure.add(dump_thread_start);
  signals_on_stop(StopStep::site_categories, dump_final);
  static bool page_added = false;
  if (page_added) return;
  page_added = true;
  interface_page_add({.name = "/vostrine",
                      .label = "Site Categories",
                      .handler = interface_page_vostrine,
                      .row = MenuRow::tools,
                      .subsystem = "threats"});
}
