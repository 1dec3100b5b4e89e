#include "threats/category_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/options.h"

// ------------------------------------------------------------ list reader --

bool category_line_usable(std::string_view line) {
  if (line.empty()) return false;
  for (unsigned char byte : line)
    if (byte <= 0x20 || byte == 0x7F || (byte >= 'A' && byte <= 'Z')) return false;
  return true;
}

void CategoryListReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // One byte more than a line may hold: a CR before the line feed still fits.
    if (!too_long_) {
      if (line_.size() + piece.size() > kMaxLine + 1) {
        too_long_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    line_end();
    bytes.remove_prefix(end + 1);
  }
}

void CategoryListReader::finish() {
  if (!line_.empty() || too_long_) line_end();
}

void CategoryListReader::line_end() {
  ++lines_;
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (too_long_ || line.size() > kMaxLine || !category_line_usable(line)) {
    ++skipped_;
  } else {
    sink_(line);
  }
  line_.clear();
  too_long_ = false;
}

// ---------------------------------------------------------------- database --

namespace {

uint32_t domain_hash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char byte : text) {
    h ^= byte;
    h *= 16777619u;
  }
  return h;
}

bool prefix_ignoring_case(std::string_view prefix, std::string_view text) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(prefix[i]);
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The host as its labels joined by single dots: runs of dots count as one and a dot at either
// end is dropped, so "a..b.c." is looked up as "a.b.c". Canonical hosts are already so and are
// returned as they are.
std::string_view host_labels(std::string_view host, std::string& scratch) {
  const bool regular = host.empty() || (host.front() != '.' && host.back() != '.' &&
                                        host.find("..") == std::string_view::npos);
  if (regular) return host;
  scratch.clear();
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '.') {
      if (!scratch.empty() && scratch.back() != '.') scratch += '.';
    } else {
      scratch += host[i];
    }
  }
  if (!scratch.empty() && scratch.back() == '.') scratch.pop_back();
  return scratch;
}

// A listed host with an empty label ("a..b", ".a", "a.") could never equal a host a request is
// looked up by, which has its empty labels dropped.
bool host_listable(std::string_view host) {
  return !host.empty() && host.front() != '.' && host.back() != '.' &&
         host.find("..") == std::string_view::npos;
}

// Reads one list file through the reader; false when there is no such file.
bool list_file_read(const std::string& path, CategoryListReader& reader) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0)
        putlog(LOG_URLBL | LOG_ERROR, "[system: read:%d:%s], in list_file_read, %s", errno,
               std::strerror(errno), path.c_str());
      break;
    }
    reader.feed({chunk, static_cast<size_t>(got)});
  }
  ::close(fd);
  reader.finish();
  return true;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

CategoryDatabase::CategoryDatabase(std::vector<std::string> names) : names_(std::move(names)) {
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  if (names_.size() > kMaxCategories) names_.resize(kMaxCategories);
}

int CategoryDatabase::category_find(std::string_view name) const {
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  return it != names_.end() && *it == name ? static_cast<int>(it - names_.begin()) : -1;
}

CategoryLoadReport CategoryDatabase::load(const std::string& directory) {
  CategoryLoadReport report;
  *this = CategoryDatabase();
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    putlog(LOG_URLBL | LOG_WARNING, "failed to load URL blacklist from %s: %s", directory.c_str(),
           std::strerror(errno));
    return report;
  }
  report.directory_found = true;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_directory(directory + "/" + name)) names.push_back(name);
  }
  ::closedir(dir);
  if (names.size() > kMaxCategories)
    putlog(LOG_URLBL | LOG_WARNING, "URL blacklist %s: %zu categories, only the first %zu read",
           directory.c_str(), names.size(), kMaxCategories);
  *this = CategoryDatabase(std::move(names));
  for (size_t id = 0; id < names_.size(); ++id) {
    const auto category = static_cast<CategoryId>(id);
    for (const char* list : {"domains", "urls"}) {
      const bool domains = list[0] == 'd';
      size_t refused = 0;
      CategoryListReader reader([this, category, domains, &refused](std::string_view line) {
        if (!(domains ? domain_add(category, line) : url_add(category, line))) ++refused;
      });
      const std::string path = directory + "/" + names_[id] + "/" + list;
      if (!list_file_read(path, reader)) continue;
      const size_t skipped = reader.skipped() + refused;
      report.skipped_lines += skipped;
      if (skipped > 0)
        putlog(LOG_URLBL | LOG_WARNING, "URL blacklist %s: %zu bad lines skipped", path.c_str(),
               skipped);
    }
  }
  report.categories = names_.size();
  report.domains = entries_.size();
  putlog(LOG_URLBL, "loaded %zu categories (%zu domains) from %s", report.categories,
         report.domains, directory.c_str());
  return report;
}

// ------------------------------------------------------------- the table --

const CategoryDatabase::Entry* CategoryDatabase::entry_find(std::string_view domain) const {
  if (slots_.empty()) return nullptr;
  const uint32_t hash = domain_hash(domain);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot slot = slots_[i];
    if (slot.entry == 0) return nullptr;
    // The hash beside the number spares a read of every entry the probe passes.
    if (slot.hash != hash) continue;
    const Entry& e = entries_[slot.entry - 1];
    if (entry_name(e) == domain) return &e;
  }
}

void CategoryDatabase::slots_grow() {
  std::vector<Slot> slots(slots_.empty() ? 1024 : slots_.size() * 2);
  const size_t mask = slots.size() - 1;
  for (size_t index = 0; index < entries_.size(); ++index) {
    const uint32_t hash = entries_[index].hash;
    size_t i = hash & mask;
    while (slots[i].entry != 0) i = (i + 1) & mask;
    slots[i] = {static_cast<uint32_t>(index + 1), hash};
  }
  slots_.swap(slots);
}

CategoryDatabase::Entry* CategoryDatabase::entry_get(std::string_view domain, bool create) {
  if (const Entry* found = entry_find(domain)) return const_cast<Entry*>(found);
  if (!create) return nullptr;
  // Offsets and counts are 32 bits wide: a list that would pass them is refused line by line.
  if (text_.size() + domain.size() > std::numeric_limits<uint32_t>::max() ||
      entries_.size() + 1 >= std::numeric_limits<uint32_t>::max() / 2)
    return nullptr;
  // Half full at most, so a probe for an absent domain stops soon.
  if ((entries_.size() + 1) * 2 > slots_.size()) slots_grow();
  Entry e;
  e.name = static_cast<uint32_t>(text_.size());
  e.length = static_cast<uint16_t>(domain.size());
  e.hash = domain_hash(domain);
  text_.append(domain);
  entries_.push_back(e);
  const size_t mask = slots_.size() - 1;
  size_t i = e.hash & mask;
  while (slots_[i].entry != 0) i = (i + 1) & mask;
  slots_[i] = {static_cast<uint32_t>(entries_.size()), e.hash};
  return &entries_.back();
}

bool CategoryDatabase::whole_has(const Entry& e, CategoryId category) const {
  if (e.first == category) return true;
  if (e.more == 0) return false;
  const auto& more = more_[e.more - 1];
  return std::find(more.begin(), more.end(), category) != more.end();
}

bool CategoryDatabase::domain_add(CategoryId category, std::string_view line) {
  // A domains line is matched against hosts: a path or an over-long name can never match one.
  if (category >= names_.size() || !category_line_usable(line) ||
      line.find('/') != std::string_view::npos || line.size() > CategoryListReader::kMaxLine ||
      !host_listable(line))
    return false;
  Entry* e = entry_get(line, true);
  if (e == nullptr) return false;
  if (whole_has(*e, category)) return true;
  if (e->first == kNone) {
    e->first = category;
  } else {
    if (e->more == 0) {
      more_.emplace_back();
      e->more = static_cast<uint32_t>(more_.size());
    }
    more_[e->more - 1].push_back(category);
  }
  // The whole domain is listed now: its paths in the same category say nothing more.
  if (e->paths != 0) {
    auto& paths = paths_[e->paths - 1];
    std::erase_if(paths, [category](const PathPrefix& p) { return p.category == category; });
  }
  return true;
}

bool CategoryDatabase::url_add(CategoryId category, std::string_view line) {
  if (category >= names_.size() || !category_line_usable(line) ||
      line.size() > CategoryListReader::kMaxLine)
    return false;
  const size_t slash = line.find('/');
  // A bare host stands for every path of it: a whole-domain entry.
  if (slash == std::string_view::npos) return domain_add(category, line);
  const std::string_view host = line.substr(0, slash);
  if (!host_listable(host)) return false;
  Entry* e = entry_get(host, true);
  if (e == nullptr) return false;
  if (whole_has(*e, category)) return true;
  if (e->paths == 0) {
    paths_.emplace_back();
    e->paths = static_cast<uint32_t>(paths_.size());
  }
  paths_[e->paths - 1].push_back({category, std::string(line.substr(slash))});
  return true;
}

void CategoryDatabase::matches(std::string_view host, std::string_view path,
                               std::vector<CategoryId>& found) const {
  found.clear();
  if (entries_.empty()) return;
  thread_local std::string scratch;
  const std::string_view labels = host_labels(host, scratch);
  if (labels.empty()) return;
  // Suffixes of whole labels, shortest first: "c", "b.c", "a.b.c".
  size_t start = labels.size();
  for (;;) {
    const size_t dot = start == 0 ? std::string_view::npos : labels.rfind('.', start - 1);
    start = dot == std::string_view::npos ? 0 : dot + 1;
    if (const Entry* e = entry_find(labels.substr(start))) {
      if (e->first != kNone) found.push_back(e->first);
      if (e->more != 0) {
        const auto& more = more_[e->more - 1];
        found.insert(found.end(), more.begin(), more.end());
      }
      if (e->paths != 0)
        for (const PathPrefix& p : paths_[e->paths - 1])
          if (prefix_ignoring_case(p.prefix, path)) found.push_back(p.category);
    }
    if (start == 0) break;
    start -= 1;  // onto the dot before this suffix
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
}

void CategoryDatabase::each(const std::function<bool(const Listing&)>& visit) const {
  for (const Entry& e : entries_) {
    const std::string_view domain = entry_name(e);
    if (e.first != kNone && !visit({e.first, domain, {}, true})) return;
    if (e.more != 0)
      for (CategoryId c : more_[e.more - 1])
        if (!visit({c, domain, {}, true})) return;
    if (e.paths != 0)
      for (const PathPrefix& p : paths_[e.paths - 1])
        if (!visit({p.category, domain, p.prefix, false})) return;
  }
}
