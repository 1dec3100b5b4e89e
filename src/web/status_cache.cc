// The cache browser: a form of windows over the objects' modification and access times and
// sizes with a pattern over their URLs, and the list of matching objects (or their deletion),
// built under one hold of the cache's mutex.
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "base/filebuf.h"
#include "base/regexp.h"
#include "base/time_window.h"
#include "cache/cache_section.h"
#include "policy/diagnostic_page.h"
#include "web/status_html.h"
#include "web/status_pages.h"

namespace {

// Schemes whose objects get a link to their information page; a key of another scheme is
// listed as text only, so that no stored key can become a script link.
bool linked_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp";
}

// A stored key as a link target: bytes that a URL may not hold literally are %-escaped (a key
// should hold none, but a page stays well-formed whatever a key holds), then '&' is written as
// its entity.
std::string link_target(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  std::string target;
  target.reserve(url.size() + 16);
  for (const char ch : url) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte <= 0x20 || byte >= 0x7f || kUnsafe.find(ch) != std::string_view::npos) {
      target += '%';
      target += kHex[byte >> 4];
      target += kHex[byte & 0xf];
    } else if (ch == '&') {
      target += "&amp;";
    } else {
      target += ch;
    }
  }
  return target;
}

template <class Number>
bool whole_number(const std::string& text, Number min, Number max, Number* value) {
  Number parsed{};
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (text.empty() || error != std::errc() || stop != end || parsed < min || parsed > max)
    return false;
  *value = parsed;
  return true;
}

// One end of a time window, from the parameters named by its prefix ("ma", "mb", "aa", "ab").
struct TimeBound {
  std::string prefix;
  std::string tick;  // "maepoch": the bound is its default
  bool after;        // defaults: after 1970-01-01 00:00, before now
  time_t value = 0;
  bool ticked = false;
};

// A part that is absent or unusable keeps the default's part; a bound without any usable part
// is the default itself.
void compute_bound(TimeBound& b, CGIMap& parameters, bool first_visit, time_t now) {
  b.ticked = first_visit || parameters[b.tick] == "on";
  const time_t fallback = b.after ? 0 : now;
  b.value = fallback;
  if (b.ticked) return;
  tm parts{};
  if (b.after) {
    parts.tm_year = 70;
    parts.tm_mday = 1;
  } else {
    localtime_r(&now, &parts);
  }
  bool any = false;
  const std::string& month = parameters[b.prefix + "month"];
  for (int m = 1; m <= 12; ++m)
    if (month == month_name(m)) {
      parts.tm_mon = m - 1;
      any = true;
    }
  int number = 0;
  const struct {
    const char* name;
    int min;
    int max;
    int offset;
    int* part;
  } fields[] = {{"day", 1, 31, 0, &parts.tm_mday},
                {"year", 1970, 9999, -1900, &parts.tm_year},
                {"hour", 0, 23, 0, &parts.tm_hour},
                {"minute", 0, 59, 0, &parts.tm_min}};
  for (const auto& f : fields)
    if (whole_number(parameters[b.prefix + f.name], f.min, f.max, &number)) {
      *f.part = number + f.offset;
      any = true;
    }
  if (!any) return;
  // A "before" bound covers its whole minute.
  parts.tm_sec = b.after ? 0 : 59;
  parts.tm_isdst = -1;
  const time_t made = mktime(&parts);
  if (made != static_cast<time_t>(-1)) b.value = made;
}

void bound_fields(std::string& out, const char* label, const TimeBound& b, const char* tick_label) {
  tm parts{};
  localtime_r(&b.value, &parts);
  out += "<tr><td>";
  out += label;
  out += "</td><td><select name=\"" + b.prefix + "month\">";
  for (int m = 1; m <= 12; ++m) {
    out += "<option";
    if (parts.tm_mon == m - 1) out += " selected";
    out += ">";
    out += month_name(m);
    out += "</option>";
  }
  const struct {
    const char* name;
    int value;
    const char* size;
  } fields[] = {{"day", parts.tm_mday, "2"},
                {"year", parts.tm_year + 1900, "4"},
                {"hour", parts.tm_hour, "2"},
                {"minute", parts.tm_min, "2"}};
  out += "</select>";
  for (const auto& f : fields)
    out += " <input type=\"text\" name=\"" + b.prefix + f.name + "\" value=\"" +
           std::to_string(f.value) + "\" size=\"" + f.size + "\">";
  out += " <label><input type=\"checkbox\" name=\"" + b.tick + "\"" + (b.ticked ? " checked" : "") +
         "> " + tick_label + "</label></td></tr>\n";
}

struct SizeWindow {
  uint64_t min = 0;
  uint64_t max = std::numeric_limits<uint64_t>::max();
  bool all = true;
};

SizeWindow size_window(CGIMap& parameters, bool first_visit) {
  SizeWindow w;
  w.all = first_visit || parameters["allsizes"] == "on";
  if (w.all) return w;
  whole_number<uint64_t>(parameters["minsize"], 0, w.max, &w.min);
  whole_number<uint64_t>(parameters["maxsize"], 0, w.max, &w.max);
  return w;
}

std::string usage_rows(const CacheSection::Usage& usage) {
  std::string out =
      "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" "
      "align=\"center\">Cache information</td></tr>\n<tr class=\"listeven\"><td>Memory "
      "cache</td><td>" +
      std::to_string(usage.mem_objects) + " entries / " + std::to_string(usage.mem_bytes) +
      " bytes / " + std::to_string(usage.mem_share) + "% used</td></tr>\n";
  for (const CacheSection::StoreUsage& s : usage.stores)
    out += "<tr><td>Disk cache " + html_text(s.directory) + "</td><td>" +
           std::to_string(s.objects) + " entries / " + std::to_string(s.bytes) + " bytes / " +
           std::to_string(s.share) + "% used</td></tr>\n";
  out += "</table>\n<br>\n";
  return out;
}

std::string browser_form(CGIMap& parameters, const TimeBound bounds[4], const SizeWindow& sizes) {
  std::string out = "<form action=\"cache\" method=\"POST\">";
  out += form_token_field(parameters);
  out +=
      "<input type=\"hidden\" name=\"show\" value=\"yes\">\n<table class=\"bigdialog\">\n"
      "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Regular expression "
      "match</td></tr>\n<tr><td>URL pattern</td><td><input type=\"text\" name=\"pattern\" "
      "value=\"" +
      html_text(parameters["pattern"]) + "\" size=\"60\"></td></tr>\n";
  bound_fields(out, "Modified after", bounds[0], "1970-01-01 00:00");
  bound_fields(out, "Modified before", bounds[1], "now");
  bound_fields(out, "Accessed after", bounds[2], "1970-01-01 00:00");
  bound_fields(out, "Accessed before", bounds[3], "now");
  out += "<tr><td>Size</td><td>from <input type=\"text\" name=\"minsize\" value=\"" +
         std::to_string(sizes.min) + "\" size=\"10\"> to <input type=\"text\" name=\"maxsize\" " +
         "value=\"" +
         (sizes.max == std::numeric_limits<uint64_t>::max() ? std::string()
                                                            : std::to_string(sizes.max)) +
         "\" size=\"10\"> bytes <label><input type=\"checkbox\" name=\"allsizes\"" +
         (sizes.all ? " checked" : "") + "> all sizes</label></td></tr>\n";
  out +=
      "<tr><td align=\"center\" colspan=\"2\">Delete matches: <input type=\"checkbox\" "
      "name=\"delete\"></td></tr>\n<tr class=\"dialogfoot\"><td colspan=\"2\" "
      "align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</table></form>\n";
  return out;
}

// One listed object: its URL links to the proxy's information page on the stored copy.
void object_row(std::string& out, int row, const CacheSection::ObjectView& o,
                std::string_view scheme) {
  const std::string_view key = o.key;
  out += "<tr class=\"";
  out += list_row_class(row);
  out += "\"><td>";
  if (linked_scheme(scheme)) {
    // A variant's key carries its request fields after a blank: the link is to the URL.
    const std::string_view url = key.substr(0, key.find(' '));
    out += "<a href=\"";
    out += scheme;
    out += "://xx--cache.";
    out += link_target(url.substr(scheme.size() + 3));
    out += "\">";
    out += html_text(key);
    out += "</a>";
  } else {
    out += html_text(key);
  }
  out += "</td><td align=\"right\">" + std::to_string(o.size) + "</td><td align=\"center\">" +
         (o.memory ? "yes" : "no") + "</td><td align=\"center\">" + (o.disk ? "yes" : "no") +
         "</td><td>" + std::to_string(o.users) + "</td></tr>\n";
}

}  // namespace

void status_page_cache(Filebuf* page, CGIMap& parameters, CONNECTION_T*) {
  const bool listing = parameters["show"] == "yes";
  const bool deleting = parameters["delete"] == "on";
  const bool first_visit = !listing && !deleting;
  const time_t now = time(nullptr);
  TimeBound bounds[4] = {{"ma", "maepoch", true},
                         {"mb", "mbcurtime", false},
                         {"aa", "aaepoch", true},
                         {"ab", "abcurtime", false}};
  for (TimeBound& b : bounds) compute_bound(b, parameters, first_visit, now);
  const SizeWindow sizes = size_window(parameters, first_visit);
  const std::string& pattern = parameters["pattern"];
  const unique_regex filter = rule_pattern(pattern);
  const bool unusable = !pattern.empty() && filter == nullptr;

  if (cache_section == nullptr) {
    page->Add(browser_form(parameters, bounds, sizes));
    return;
  }
  std::string rows;
  int matched = 0;
  int in_use = 0;
  const bool walking = (listing || deleting) && !unusable;
  auto visit = [&](const CacheSection::ObjectView& o) {
    using Action = CacheSection::BrowseAction;
    if (o.mtime < bounds[0].value || o.mtime > bounds[1].value) return Action::keep;
    if (o.atime < bounds[2].value || o.atime > bounds[3].value) return Action::keep;
    if (o.size < sizes.min || o.size > sizes.max) return Action::keep;
    if (filter != nullptr && reg_exec(filter.get(), o.key.c_str()) != 0) return Action::keep;
    const size_t colon = o.key.find("://");
    if (colon == std::string::npos || colon > 15) return Action::keep;
    if (o.users > 0) {
      ++in_use;
      return Action::keep;
    }
    if (deleting) {
      ++matched;
      return Action::invalidate;
    }
    object_row(rows, matched++, o, std::string_view(o.key).substr(0, colon));
    return Action::keep;
  };
  const CacheSection::Usage usage =
      walking ? cache_section->browse(visit) : cache_section->browse(nullptr);

  std::string out = usage_rows(usage);
  out += browser_form(parameters, bounds, sizes);
  if (unusable) out += "<p>The pattern does not compile.</p>\n";
  if (walking) {
    out +=
        "<br>\n<table class=\"list\">\n<tr class=\"listhead\"><td><b>URL</b></td><td><b>Size"
        "</b></td><td><b>Mem</b></td><td><b>Disk</b></td><td>Users</td></tr>\n";
    page->Add(out);
    page->Add(rows);
    out.clear();
    out += "<tr><td colspan=\"2\" align=\"left\">";
    out += deleting ? "deleted " : "listed ";
    out += std::to_string(matched) + " files</td><td colspan=\"2\" align=\"right\">another " +
           std::to_string(in_use) + " files that were in use</td></tr>\n</table>\n";
  }
  page->Add(out);
}
