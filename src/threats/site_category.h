// Site-category profiles: the `vostrines` section, whose rules give a request profiles by the
// scores its site has in each category; the scores come from the category service over DNS (MX
// answers), are kept in an in-memory cache of sites, written to the cache file every minute and
// at shutdown and read back at start-up together with the administrator's hint files; the
// /vostrine page shows the scores of given sites.
// Locks: the section's read/write lock guards its fields, and the settings a request reads are
// published whole (Published) and read without it. The site cache has its own read/write lock,
// never held during a DNS query or a file write; the two are never held together.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"
#include "config/values.h"
#include "core/thread_safety.h"
#include "threats/site_category_answer.h"

struct CONNECTION_T;

// One rule, built from one item of the section's `rule` subsection.
class CategoryRule {
 public:
  bool enabled = false;
  std::string comment;
  bool log = false;
  StringList groups;
  StringList profiles;
  StringList categories;
  std::string score_range;
  StringList add_profiles;
  StringList remove_profiles;

  explicit CategoryRule(const FieldVector& fields);
};

struct CategorySettings {
  bool enabled = false;
  std::string hints_directory;  // empty: no file is read or written
  std::string zone;             // the category service's zone
  std::vector<CategoryRule> rules;
};

// The scores of sites, by name compared without case. Bounded: past SITE_CACHE_MAX sites a
// new site is not kept (its request is still scored).
constexpr size_t SITE_CACHE_MAX = 100000;
constexpr time_t SITE_FAILURE_SECONDS = 30;
class SiteCache {
 public:
  std::optional<SiteScores> find(std::string_view site) const;
  // Adds the site unless it is there already (the first scores found stay) or the cache is
  // full; true when added. Every addition counts as unsaved.
  bool add(std::string_view site, const SiteScores& scores);
  // Drops the site (and its remembered failure); true when it was there.
  bool forget(std::string_view site);
  // A site the service gave no scores is not asked again for SITE_FAILURE_SECONDS: every
  // evaluation of every request would otherwise wait on the same unanswered query.
  void failed(std::string_view site, time_t now);
  bool recently_failed(std::string_view site, time_t now) const;
  size_t size() const;
  size_t unsaved() const;
  // The cache file's text: a line feed before each record, "site<TAB>s0,...,s31". Taken under
  // one hold of the lock; `saved` is what mark_saved is later given.
  std::string file_text(size_t* saved) const;
  // `saved` additions are now on disk (additions made meanwhile stay unsaved).
  void mark_saved(size_t saved);
  void clear();

 private:
  mutable SharedMutex lock_;
  std::map<std::string, SiteScores> sites_ GUARDED_BY(lock_);
  size_t unsaved_ GUARDED_BY(lock_) = 0;
  std::map<std::string, time_t> failures_ GUARDED_BY(lock_);  // site -> when it failed
};

// The process's site cache.
SiteCache& site_cache();

class SiteCategorySection : public Section {
 public:
  SiteCategorySection();
  void update() override REQUIRES(this);
  const CategorySettings& settings() { return settings_.current(*this); }

  // The first evaluation (pass 0: only rules without selectors) and the one after the profile
  // rules (pass 1: rules whose selectors accept the request). The site's scores are fetched
  // first when the request has none yet.
  void evaluate(CONNECTION_T* connection, int pass);

 private:
  Published<CategorySettings> settings_;
};

extern SiteCategorySection* site_category_section;

// A score range: "low-high" split at the last '-', or one number for both; each side read as
// a decimal integer up to its first other character (no digits: 0).
void score_range_parse(std::string_view text, int& low, int& high);
// Applies the rules of `settings` to the request whose site has `scores` (pass as evaluate).
void category_rules_apply(const CategorySettings& settings, CONNECTION_T* connection,
                          const SiteScores& scores, int pass);

// One line of a hint or cache file: the site name (at most 1024 characters without blanks),
// white space and 32 comma-separated decimal integers. False for any other line.
bool site_scores_line_parse(std::string_view line, std::string& site, SiteScores& scores);
// Adds every good line of the file to the cache; the lines taken, or -1 when the file cannot be
// opened. Bad lines (empty ones aside) are counted in `skipped`.
int site_scores_file_load(SiteCache& cache, const std::string& path, int* skipped);
// Reads the hint files (*.vostrines) of `directory`, then its cache file.
void site_scores_files_load(SiteCache& cache, const std::string& directory);
// Writes the cache file of `directory` when the cache has unsaved sites (through a new file
// renamed over the old). True when written.
bool site_scores_file_save(SiteCache& cache, const std::string& directory);

// The site's scores: from the cache, else asked of the service under `zone` (and kept);
// nothing when the site cannot be asked about or the service knows no category of it.
std::optional<SiteScores> site_scores_lookup(std::string_view site, const std::string& zone);

// Registers the section, its two evaluations, the background thread and the /vostrine page.
void site_category_install();
