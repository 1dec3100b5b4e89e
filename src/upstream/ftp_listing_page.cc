#include "upstream/ftp_listing_page.h"

#include <cstring>

#include "base/c_string.h"
#include "base/html_escape.h"
#include "base/size_text.h"
#include "base/url_coding.h"
#include "http/templates.h"

namespace {

// The link target of an entry: its name URL-encoded (a directory keeps its closing '/').
std::string entry_href(const DirEntry& e) {
  std::string name = e.name;
  const bool slash = !name.empty() && name.back() == '/';
  if (slash) name.pop_back();
  unique_cstr encoded(url_encode(name.c_str(), static_cast<unsigned>(name.size())));
  std::string href = encoded ? encoded.get() : "";
  if (slash) href += '/';
  // "./" keeps a name with a ':' from reading as a scheme.
  return "./" + href;
}

std::string sort_links(const char* field, const char* label) {
  std::string out = label;
  out += " <a href=\"?order=descending&amp;field=";
  out += field;
  out += "\"><img src=\"http://";
  out += INTERFACE_HOSTNAME;
  out += "/template/uparrow\" alt=\"descending\"></a><a href=\"?order=ascending&amp;field=";
  out += field;
  out += "\"><img src=\"http://";
  out += INTERFACE_HOSTNAME;
  out += "/template/downarrow\" alt=\"ascending\"></a>";
  return out;
}

std::string date_text(const DirEntry& e) {
  char text[64];
  std::tm tm{};
  gmtime_r(&e.when, &tm);
  strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm);
  return text;
}

}  // namespace

std::string ftp_listing_html(const DirList& list, const ListingView& view) {
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>";
  page += "Directory listing for " + html_text(view.site + view.path) + "</title>\n";
  page += view.style;
  page += "</head><body>\n<h1>Directory listing for ";
  unique_cstr crumbs(path_to_url(view.path.c_str()));
  if (crumbs) page += crumbs.get();
  page += "</h1>\n";
  if (!view.notice.empty()) page += "<p class=\"notice\">" + html_text(view.notice) + "</p>\n";
  page += "<form action=\"" + html_text(view.path) + "\" method=\"POST\">\n";
  page += "<table class=\"list\">\n<tr><th></th><th>" + sort_links("name", "Name") + "</th><th>" +
          sort_links("size", "Size") + "</th><th>" + sort_links("date", "Date") + "</th></tr>\n";
  bool odd = false;
  for (const DirEntry& e : list) {
    page += odd ? "<tr class=\"listodd\">" : "<tr class=\"listeven\">";
    odd = !odd;
    const std::string name = html_text(e.name);
    page += "<td><input type=\"checkbox\" name=\"filename\" value=\"" + name + "\"></td>";
    page += "<td><a href=\"" + html_text(entry_href(e)) + "\">" + name + "</a></td><td>";
    if (e.directory) {
      page += "DIR";
    } else {
      unique_cstr size(filesize(e.size));
      page += size ? size.get() : "";
    }
    page += "</td><td>" + date_text(e) + "</td></tr>\n";
  }
  page += "</table>\n<p>\n";
  for (const char* action : {"delete", "rename", "mkdir", "rmdir", "rematch", "raw"}) {
    page += "<label><input type=\"radio\" name=\"action\" value=\"";
    page += action;
    page += "\"> ";
    page += action;
    page += "</label>\n";
  }
  page += "<input type=\"text\" name=\"argument\" size=\"80\" aria-label=\"argument\">\n";
  page += "<input type=\"submit\" value=\"Submit\">\n</p>\n</form>\n</body></html>\n";
  return page;
}
