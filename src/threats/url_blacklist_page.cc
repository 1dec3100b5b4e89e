#include "threats/url_blacklist_page.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cgimap.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "base/regexp.h"
#include "base/url.h"
#include "http/interface_pages.h"
#include "threats/url_blacklist.h"

namespace {

// Checkboxes carry a prefix, so that no category name can stand for another parameter of the
// form (the token, the search fields).
std::string category_parameter(const std::string& name) {
  return "c." + name;
}

const char* row_class(size_t row) {
  return row % 2 == 0 ? "listeven" : "listodd";
}

// The host and path of what was typed: a URL, or a host with an optional path.
bool lookup_target(const std::string& text, std::string& host, std::string& path) {
  const std::string url = text.find("://") == std::string::npos ? "http://" + text : text;
  unique_url parsed(url_parse(url.c_str()));
  if (!parsed || parsed->host == nullptr || parsed->host[0] == '\0') return false;
  host = parsed->host;
  path = parsed->path != nullptr ? parsed->path : "/";
  return true;
}

void lookup_rows(std::string& out, const CategoryDatabase& database, const std::string& text) {
  std::string host, path;
  out += "<table class=\"list\">\n<tr class=\"listhead\"><td>Listed in categories</td></tr>\n";
  if (!lookup_target(text, host, path)) {
    out += "<tr class=\"listeven\"><td>not a host or URL: " + html_text(text) + "</td></tr>\n";
  } else {
    std::vector<CategoryId> found;
    database.matches(host, path, found);
    if (found.empty()) out += "<tr class=\"listeven\"><td>(none)</td></tr>\n";
    for (size_t i = 0; i < found.size(); ++i)
      out += std::string("<tr class=\"") + row_class(i) + "\"><td>" +
             html_text(database.categories()[found[i]]) + "</td></tr>\n";
  }
  out += "</table>\n";
}

void form(std::string& out, const CGIMap& parameters, const CategoryDatabase& database,
          const std::vector<bool>& ticked) {
  out +=
      "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td "
      "align=\"center\">\n<form action=\"urlbl\" method=\"POST\">";
  out += form_token_field(parameters);
  out +=
      "\n<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" "
      "align=\"center\">Search URL blacklist</td></tr>\n<tr><td colspan=\"2\"><table "
      "class=\"checklist\">";
  const auto& names = database.categories();
  for (size_t i = 0; i < names.size(); ++i) {
    if (i % 8 == 0) out += i == 0 ? "<tr>" : "</tr><tr>";
    out += "<td><input type=\"checkbox\" name=\"" + html_text(category_parameter(names[i])) + "\"" +
           (ticked[i] ? " checked" : "") + "></td><td>" + html_text(names[i]) + "</td>";
  }
  if (!names.empty()) out += "</tr>";
  if (names.empty()) out += "<tr><td>No categories loaded</td></tr>";
  out += "</table></td></tr>\n";
  const auto field = [&](const char* label, const char* name) {
    out += std::string("<tr><td>") + label + "</td><td><input type=\"text\" name=\"" + name +
           "\" value=\"" + html_text(parameters.count(name) ? parameters.at(name) : "") +
           "\" size=\"80\"></td></tr>\n";
  };
  field("Host or URL", "lookup");
  field("Domain", "domain");
  field("File", "file");
  out +=
      "<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"hidden\" "
      "name=\"show\" value=\"true\"><input type=\"submit\" value=\"Search\"></td></tr>\n"
      "</table></form></td></tr>\n";
}

void search_rows(std::string& out, const CGIMap& parameters, const CategoryDatabase& database,
                 const std::vector<bool>& ticked) {
  const std::string& domain_text = parameters.count("domain") ? parameters.at("domain") : "";
  const std::string& file_text = parameters.count("file") ? parameters.at("file") : "";
  const unique_regex domain_re = rule_pattern(domain_text);
  const unique_regex file_re = rule_pattern(file_text);
  out += "<tr><td><br></td></tr>\n<tr><td align=\"center\">";
  if ((!domain_text.empty() && !domain_re) || (!file_text.empty() && !file_re)) {
    out += "<p>The pattern does not compile as a regular expression.</p></td></tr>\n";
    return;
  }
  struct Row {
    CategoryId category;
    std::string_view domain;
    std::string_view path;
  };
  std::vector<Row> rows;
  thread_local std::string subject;
  database.each([&](const CategoryDatabase::Listing& entry) {
    if (!ticked[entry.category]) return true;
    subject.assign(entry.domain);
    if (domain_re && reg_exec(domain_re.get(), subject.c_str()) != 0) return true;
    const std::string_view path = entry.whole ? std::string_view("/") : entry.path;
    subject.assign(path);
    if (file_re && reg_exec(file_re.get(), subject.c_str()) != 0) return true;
    rows.push_back({entry.category, entry.domain, path});
    return true;
  });
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.category, a.domain, a.path) < std::tie(b.category, b.domain, b.path);
  });
  out +=
      "<table class=\"list\">\n<tr class=\"listhead\"><td>Category</td><td>Domain</td>"
      "<td>Path</td></tr>\n";
  const size_t shown = std::min(rows.size(), kUrlblPageRows);
  for (size_t i = 0; i < shown; ++i) {
    out += std::string("<tr class=\"") + row_class(i) + "\"><td>" +
           html_text(database.categories()[rows[i].category]) + "</td><td>" +
           html_text(rows[i].domain) + "</td><td>" + html_text(rows[i].path) + "</td></tr>\n";
  }
  if (rows.size() > shown)
    out += "<tr><td colspan=\"3\">" + std::to_string(rows.size() - shown) +
           " more entries not shown: narrow the search</td></tr>\n";
  out += "</table></td></tr>\n";
}

}  // namespace

void urlbl_page(Filebuf* page, CGIMap& parameters, CONNECTION_T*) {
  if (urlbl_section == nullptr) return;
  // The published set holds its database: a load that replaces it cannot pull it away here.
  const UrlblRules& rules = urlbl_section->rules();
  const std::shared_ptr<const CategoryDatabase> database = rules.database;
  const bool show = parameters.count("show") && parameters.at("show") == "true";
  std::vector<bool> ticked(database->categories().size(), !show);
  if (show)
    for (size_t i = 0; i < ticked.size(); ++i) {
      auto it = parameters.find(category_parameter(database->categories()[i]));
      ticked[i] = it != parameters.end() && !it->second.empty();
    }
  std::string out;
  form(out, parameters, *database, ticked);
  if (show) {
    const std::string& lookup = parameters.count("lookup") ? parameters.at("lookup") : "";
    if (!lookup.empty()) {
      out += "<tr><td><br></td></tr>\n<tr><td align=\"center\">";
      lookup_rows(out, *database, lookup);
      out += "</td></tr>\n";
    } else {
      search_rows(out, parameters, *database, ticked);
    }
  }
  out += "</table>\n";
  page->Add(out);
}

void url_blacklist_page_install() {
  interface_page_add({.name = "/urlbl",
                      .label = "URL blacklist",
                      .handler = urlbl_page,
                      .row = MenuRow::tools,
                      .subsystem = "threats"});
}
