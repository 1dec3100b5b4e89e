#include "upstream/dir_list.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "base/c_string.h"
#include "base/regexp.h"
#include "core/log.h"
#include "core/options.h"

namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// A field of a listing line, with where it starts so that a name keeps its own blanks.
struct Field {
  std::string_view text;
  std::size_t start;
};

std::vector<Field> fields_of(std::string_view line) {
  std::vector<Field> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    fields.push_back({line.substr(start, i - start), start});
  }
  return fields;
}

bool parse_time(const std::string& text, const char* format, std::tm* tm) {
  std::tm parsed{};
  const char* end = strptime(text.c_str(), format, &parsed);
  if (end == nullptr || *end != '\0') return false;
  *tm = parsed;
  return true;
}

// "mm-dd-yy": the first field of a DOS-style line.
bool dos_date(std::string_view field) {
  if (field.size() < 8) return false;
  int dashes = 0;
  for (char c : field) {
    if (c == '-')
      ++dashes;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dashes == 2;
}

std::string name_from(std::string_view line, std::size_t start) {
  std::string_view name = line.substr(start);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  if (name.size() > kDirNameMax) name = name.substr(0, kDirNameMax);
  return std::string(name);
}

std::optional<DirEntry> dos_entry(std::string_view line, const std::vector<Field>& f) {
  DirEntry e;
  if (!parse_time(std::string(f[0].text) + " " + std::string(f[1].text), "%m-%d-%y %I:%M%p", &e.tm))
    return std::nullopt;
  const std::string third = ascii_lowered(f[2].text);
  e.directory = third.find("dir") != std::string::npos;
  if (!e.directory) {
    char* end = nullptr;
    e.size = std::strtoull(third.c_str(), &end, 10);
    if (end == third.c_str() || *end != '\0') return std::nullopt;
  }
  e.mode = mode_parse("drwxr-xr-x");
  e.owner = "0";
  e.group = "0";
  e.name = name_from(line, f[3].start);
  return e;
}

std::optional<DirEntry> unix_entry(std::string_view line, const std::vector<Field>& f, time_t now) {
  DirEntry e;
  if (f[0].text.size() < 10) return std::nullopt;
  e.mode = mode_parse(f[0].text);
  e.directory = f[0].text[0] == 'd';
  e.owner = std::string(f[2].text);
  e.group = std::string(f[3].text);
  const std::string size(f[4].text);
  char* end = nullptr;
  e.size = std::strtoull(size.c_str(), &end, 10);
  if (end == size.c_str() || *end != '\0') return std::nullopt;
  const std::string date =
      std::string(f[5].text) + " " + std::string(f[6].text) + " " + std::string(f[7].text);
  if (f[7].text.find(':') != std::string_view::npos) {
    if (!parse_time(date, "%b %d %H:%M", &e.tm)) return std::nullopt;
    // A listing gives the time instead of the year for recent entries: the current year,
    // unless that would put the entry in the future (a date from last December read in January).
    std::tm today{};
    gmtime_r(&now, &today);
    e.tm.tm_year = today.tm_year;
    if (timegm(&e.tm) > now + 86400) --e.tm.tm_year;
  } else if (!parse_time(date, "%b %d %Y", &e.tm)) {
    return std::nullopt;
  }
  std::string name = name_from(line, f[8].start);
  if (f[0].text[0] == 'l') {
    const std::size_t arrow = name.find(" ->");
    if (arrow != std::string::npos) name.resize(arrow);
  }
  e.name = std::move(name);
  return e;
}

// How an entry sorts by a field: the key compared, and for sizes whether it is a file.
auto sort_key(const DirEntry& e, DirField field) {
  switch (field) {
    case DirField::size:
      return std::make_tuple(e.directory ? 0 : 1, e.size, std::string());
    case DirField::date:
      return std::make_tuple(0, static_cast<std::uint64_t>(e.when), std::string());
    default:
      return std::make_tuple(0, std::uint64_t{0}, ascii_lowered(e.name));
  }
}

}  // namespace

DirList dir_list_parse(std::string_view listing, time_t now) {
  DirList list;
  while (!listing.empty()) {
    std::size_t eol = listing.find('\n');
    std::string_view line = listing.substr(0, eol);
    listing.remove_prefix(eol == std::string_view::npos ? listing.size() : eol + 1);
    // A name never holds a line end: a lone carriage return ends it too.
    line = line.substr(0, line.find('\r'));
    if (line.empty() || (line.size() >= 5 && ascii_iequals(line.substr(0, 5), "total"))) continue;
    const std::vector<Field> f = fields_of(line);
    if (f.empty()) continue;
    std::size_t n = f.size();
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i].text == "->") {
        n = i;
        break;
      }
    }
    const std::string text(line);
    std::optional<DirEntry> entry;
    if (f.size() >= 4 && dos_date(f[0].text)) {
      entry = dos_entry(line, f);
    } else if (n >= 9) {
      entry = unix_entry(line, f, now);
    }
    if (!entry) {
      putlog(LOG_ERROR | LOG_NETWORK, "FTP: columns: %d: unparsable ftp dir entry: %s",
             static_cast<int>(n), text.c_str());
      continue;
    }
    putlog(LOG_DEBUG, "FTP: columns: %d: parsing ftp dir entry: %s", static_cast<int>(n),
           text.c_str());
    dir_list_add(list, std::move(*entry));
  }
  return list;
}

void dir_list_add(DirList& list, DirEntry entry) {
  entry.when = timegm(&entry.tm);
  if (entry.directory && (entry.name.empty() || entry.name.back() != '/')) entry.name += '/';
  list.push_back(std::move(entry));
}

void dir_list_sort(DirList& list, bool descending, DirField field) {
  if (field != DirField::name && field != DirField::size && field != DirField::date) return;
  std::stable_sort(list.begin(), list.end(), [&](const DirEntry& a, const DirEntry& b) {
    return descending ? sort_key(b, field) < sort_key(a, field)
                      : sort_key(a, field) < sort_key(b, field);
  });
}

bool dir_list_filter(DirList& list, const std::string& pattern) {
  unique_regex re = rule_pattern(pattern);
  if (re == nullptr) return false;
  std::erase_if(list, [&](const DirEntry& e) { return reg_exec(re.get(), e.name.c_str()) != 0; });
  return true;
}

unsigned mode_parse(std::string_view text) {
  if (text.size() < 10) return 0;
  static constexpr unsigned kBits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                        S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  unsigned mode = 0;
  for (int i = 0; i < 9; ++i) {
    const char c = text[static_cast<std::size_t>(i) + 1];
    if (c != '-' && c != 'S' && c != 'T') mode |= kBits[i];
  }
  if (text[3] == 's' || text[3] == 'S') mode |= S_ISUID;
  if (text[6] == 's' || text[6] == 'S') mode |= S_ISGID;
  if (text[9] == 't' || text[9] == 'T') mode |= S_ISVTX;
  return mode;
}

std::string mode_create(unsigned mode) {
  std::string text = "----------";
  static constexpr char kLetters[] = "rwxrwxrwx";
  static constexpr unsigned kBits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                        S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  for (int i = 0; i < 9; ++i)
    if (mode & kBits[i]) text[static_cast<std::size_t>(i) + 1] = kLetters[i];
  if (mode & S_ISUID) text[3] = (mode & S_IXUSR) ? 's' : 'S';
  if (mode & S_ISGID) text[6] = (mode & S_IXGRP) ? 's' : 'S';
  if (mode & S_ISVTX) text[9] = (mode & S_IXOTH) ? 't' : 'T';
  return text;
}

std::string ftpport_create(const sockaddr_in& address) {
  const auto* a = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
  const unsigned port = ntohs(address.sin_port);
  char text[32];
  std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], port >> 8,
                port & 0xff);
  putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
  return text;
}

std::optional<sockaddr_in> ftpport_parse(std::string_view text) {
  unsigned char n[6];
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    if (count == 6) return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    n[count++] = static_cast<unsigned char>(value);
    if (i == text.size()) break;
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
  if (count != 6) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::memcpy(&address.sin_addr.s_addr, n, 4);
  const unsigned port = n[4] * 256u + n[5];
  if (port == 0) return std::nullopt;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}
