#include "cache/cache_page.h"

#include <cstring>
#include <ctime>
#include <string>

#include "base/filebuf.h"
#include "cache/cache_section.h"
#include "cache/cachemap.h"
#include "cache/store.h"
#include "http/connection.h"
#include "policy/diagnostic_page.h"

namespace {

// A time the cache stamped, in the form its heads carry.
std::string time_text(time_t t) {
  struct tm parts {};
  localtime_r(&t, &parts);
  char text[64];
  const size_t n = strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &parts);
  return std::string(text, n);
}

void row(Filebuf* page, const char* name, const std::string& value_html) {
  page->Add("<tr><td>");
  page->Add(name);
  page->Add("</td><td>");
  page->Add(value_html);
  page->Add("</td></tr>\n");
}

// A time that is not set (0) has no row at all.
void time_row(Filebuf* page, const char* name, time_t t) {
  if (t != 0) row(page, name, time_text(t));
}

void object_rows(Filebuf* page, const CACHEMAP& o) {
  if (o.store != nullptr) row(page, "Path", html_text(o.store->directory));
  row(page, "Size", std::to_string(o.size) + " bytes");
  row(page, "Retrieved", time_text(o.mtime));
  time_row(page, "Last modified", o.lastmod);
  time_row(page, "Expires", o.expires);
  time_row(page, "Fresh until", o.lmexpires);
  row(page, "Minimum age", std::to_string(o.lm_minimum));
  row(page, "Maximum age", std::to_string(o.maximum_age));
  row(page, "Validate age", std::to_string(o.heuristic_maximum_age));
  row(page, "Last-Modified time factor", std::to_string(o.lm_factor));
  row(page, "MD5 sum", html_text(o.md5));
  row(page, "Flags", html_text(flag_string(&o)));
  page->Add(
      "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Header\n</td></tr><tr "
      "class=\"bigdialog\"><td colspan=\"2\"><pre>");
  if (o.header != nullptr) page->Add(html_text(o.header->raw));
  page->Add("</pre></td></tr>\n");
}

}  // namespace

void cache_show(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  if (h == nullptr) return;
  // Offline, so that an object its response marked no-cache is shown too; nothing is created.
  CACHEMAP* o = cache_section != nullptr
                    ? cache_section->cache_open(nullptr, h->url, nullptr, CACHE_OFFLINE)
                    : nullptr;
  const std::string title = "Cache information for " + html_text(h->protocol) + "://" +
                            html_text(h->host) + ":" + std::to_string(h->port) + html_text(h->file);
  Filebuf page;
  page_open(c, &page, title);
  page_tables_open(&page, "bigdialog");
  // Without an object the table has one column: a second one that no cell begins in is not
  // a valid table.
  page.Add(o != nullptr ? "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">"
                        : "<tr class=\"dialoghead\"><td align=\"center\">");
  page.Add(title);
  page.Add("</td></tr>\n");
  if (o == nullptr) {
    page.Add("<tr><td align=\"center\">Nothing found</td></tr>\n");
  } else {
    cache_section->read_locked(o, [&](const CACHEMAP& object) { object_rows(&page, object); });
  }
  page_tables_close(&page);
  // The reference goes before the page: a client that reads slowly must not keep the object
  // from being replaced or cleaned.
  if (o != nullptr) cache_section->cache_close(o, false);
  interface_send_response(c, &page);
}

bool cache_page(CONNECTION_T* c, const char* command) {
  if (command == nullptr || std::strcmp(command, "cache") != 0) return false;
  cache_show(c);
  return true;
}
