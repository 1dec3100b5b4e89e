#include "web/interface.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "auth/ldap_profile.h"
#include "base/c_string.h"
#include "base/filebuf.h"
#include "config/general.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/interface_pages.h"
#include "http/interface_response.h"
#include "http/request_admission.h"
#include "http/templates.h"
#include "policy/diagnostic_page.h"
#include "web/login.h"

namespace {

constexpr char kTemplatePrefix[] = "/template/";
constexpr size_t kProxyHostTitleMax = 255;

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string http_date(time_t when) {
  tm parts{};
  gmtime_r(&when, &parts);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &parts);
  return text;
}

// Head lines every page of the interface carries: no other site may frame it (a login or a
// form could be clicked through an invisible frame), its type is not guessed, and the Referer
// it makes the browser send goes to the interface only.
void page_lines(InterfaceReply& reply) {
  reply.lines.push_back({"Date", http_date(time(nullptr))});
  reply.lines.push_back({"X-Frame-Options", "DENY"});
  reply.lines.push_back({"X-Content-Type-Options", "nosniff"});
  reply.lines.push_back({"Referrer-Policy", "same-origin"});
}

void frame_open(CONNECTION_T* c, Filebuf* page) {
  page->Add("<!DOCTYPE html>\n<html><head>\n<meta charset=\"utf-8\">\n");
  interface_stylesheet(c, page);
  if (template_section != nullptr) template_section->insert(c, page, "tooltip");
  std::string host = proxy_hostname();
  if (host.size() > kProxyHostTitleMax) host.resize(kProxyHostTitleMax);
  page->Add("<title>Quorvelin ");
  page->Add(html_text(VERSION_TEXT));
  page->Add(" web interface for ");
  page->Add(html_text(host));
  page->Add("</title></head>\n<body onmousemove=\"overhere(event)\"><div id=\"ToolTip\"></div>\n");
  if (template_section != nullptr) template_section->insert(c, page, "interfacehead");
  page->Add(
      "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n"
      "<tr><td align=\"center\">\n");
}

void frame_close(Filebuf* page) {
  page->Add("</td></tr></table></body></html>\n");
}

// The menu: one row per menu row, its links in the order the pages were added; short rows are
// filled with empty cells so that every row spans the table.
void menu(Filebuf* page) {
  constexpr MenuRow rows[] = {MenuRow::status, MenuRow::browse, MenuRow::settings, MenuRow::tools};
  std::vector<std::vector<const InterfacePage*>> cells;
  size_t width = 0;
  for (MenuRow row : rows) {
    std::vector<const InterfacePage*> entries;
    for (const InterfacePage& p : interface_pages())
      if (p.row == row && p.access == PageAccess::administrator && p.content_type.empty())
        entries.push_back(&p);
    if (entries.empty()) continue;
    width = std::max(width, entries.size());
    cells.push_back(std::move(entries));
  }
  if (cells.empty()) return;
  page->Add("<table class=\"menu\">\n<tr class=\"topmenu\"><td colspan=\"");
  page->Add(std::to_string(width));
  page->Add("\">Top Menu</td></tr>\n");
  for (const auto& entries : cells) {
    page->Add("<tr>");
    for (const InterfacePage* p : entries) {
      page->Add("<td><a href=\"");
      page->Add(html_text(p->name.substr(1)));
      page->Add("\">");
      page->Add(html_text(p->label));
      page->Add("</a></td>");
    }
    for (size_t i = entries.size(); i < width; ++i) page->Add("<td></td>");
    page->Add("</tr>\n");
  }
  page->Add("</table>\n");
}

// The strictest access any page of that name asks for; administrator when none has the name.
PageAccess access_of(std::string_view name) {
  bool anyone = false;
  bool metrics = false;
  for (const InterfacePage& p : interface_pages()) {
    if (!ascii_iequals(p.name, name)) continue;
    if (p.access == PageAccess::administrator) return PageAccess::administrator;
    (p.access == PageAccess::metrics ? metrics : anyone) = true;
  }
  if (metrics) return PageAccess::metrics;
  return anyone ? PageAccess::anyone : PageAccess::administrator;
}

void run_pages(std::string_view name, PageAccess access, Filebuf* page, CGIMap& parameters,
               CONNECTION_T* c) {
  for (const InterfacePage& p : interface_pages())
    if (p.access == access && ascii_iequals(p.name, name)) p.handler(page, parameters, c);
}

void no_access(CONNECTION_T* c) {
  template_send(c, "noaccess", STATUS_OK);
  c->log.set_cachecode(CACHE_DENIED);
  c->log.status = STATUS_FORBIDDEN;
}

void send_template(CONNECTION_T* c, const std::string& name) {
  if (template_send(c, name.c_str(), STATUS_OK) != 0) return;
  Filebuf page;
  page.Add("not found\n");
  interface_send_response(c, &page, {.status = STATUS_NOT_FOUND, .content_type = "text/plain"});
}

void redirect_to_interface(CONNECTION_T* c) {
  Filebuf empty;
  InterfaceReply reply{.status = 302, .content_type = "text/html"};
  reply.lines.push_back({"Location", std::string(INTERFACE_HOSTNAME) + "/"});
  interface_send_response(c, &empty, reply);
}

// The metrics: bare, in the pages' own type, for a client with the metrics right.
void metrics_pages(CONNECTION_T* c, const std::string& name) {
  if (!(c->access & ACCESS_METRICS)) return no_access(c);
  Filebuf body;
  CGIMap none;
  std::string type = "text/plain";
  for (const InterfacePage& p : interface_pages()) {
    if (p.access != PageAccess::metrics || !ascii_iequals(p.name, name)) continue;
    if (!p.content_type.empty()) type = p.content_type;
    p.handler(&body, none, c);
  }
  InterfaceReply reply{.status = STATUS_OK, .content_type = type};
  reply.lines.push_back({"Date", http_date(time(nullptr))});
  interface_send_response(c, &body, reply);
}

// The directory cache for another proxy or a script: plain text, never kept alive.
void ldap_cache(CONNECTION_T* c) {
  Filebuf body;
  if (ldap_section != nullptr) ldap_section->interface_page_sendldap(&body);
  const std::string now = http_date(time(nullptr));
  InterfaceReply reply{.status = STATUS_OK, .content_type = "text/plain"};
  reply.lines.push_back({"Last-Modified", now});
  c->keepalive = 0;
  interface_send_response(c, &body, reply);
}

// The form's parameters when the Referer is the interface's: the body of a POST (a body too
// large to be buffered is no form of the interface and is left unread), else the query.
CGIMap read_parameters(CONNECTION_T* c, std::string_view path, bool* from_query) {
  CGIMap parameters;
  *from_query = false;
  if (!interface_check_referer(c)) return parameters;
  if (c->header->method == "POST") {
    if (c->postdata == nullptr || c->postdata->size <= 0) return parameters;
    const std::string_view text(c->postdata->data, static_cast<size_t>(c->postdata->size));
    putlog(LOG_REQUEST, "web interface: POSTDATA:\n%s", cgi_text_masked(text).c_str());
    parameters.parse(text);
    return parameters;
  }
  const size_t q = path.find('?');
  if (q == std::string_view::npos) return parameters;
  const std::string_view query = path.substr(q + 1);
  putlog(LOG_REQUEST | LOG_DEBUG, "cgi arguments: %s", cgi_text_masked(query).c_str());
  parameters.parse(query);
  *from_query = true;
  return parameters;
}

// Where the login form posts to: the page itself, relative, so that it works behind the path
// prefix of a transparent request as well as under the interface host.
std::string form_action(const std::string& name) {
  return name.size() > 1 ? name.substr(1) : "./";
}

void logout(Filebuf* page, InterfaceReply& reply) {
  reply.lines.push_back({"Set-Cookie", logout_cookie()});
  page->Add("<p>You are logged out.</p>\n");
  // The request still carried the cookie being ended, so asking for a login would let it in
  // silently: the form is shown whatever the request brought.
  login_form(page, "./");
}

}  // namespace

std::string interface_page_match_path(std::string_view path, bool parameters_from_query) {
  if (!parameters_from_query) return std::string(path);
  return std::string(path.substr(0, path.find('?')));
}

std::string interface_url_masked(std::string_view url) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q + 1)) + cgi_text_masked(url.substr(q + 1));
}

Verdict interface_phase(CONNECTION_T* c) {
  if (!interface_request(c)) return Verdict::proceed;
  interface_handle_request(c);
  return Verdict::answered;
}

void interface_handle_request(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  // A query may carry a password or the form token: no log line shows them.
  h->url = interface_url_masked(h->url);
  c->log.url = interface_url_masked(c->log.url);
  const std::string path = interface_path(c);
  if (starts_with_icase(path, kTemplatePrefix))
    return send_template(c, path.substr(strlen(kTemplatePrefix)));

  c->log.set_own_answer(CACHE_MISS, STATUS_OK);
  c->log.filter = LOG_PEER_SELF;
  const std::string name = path.substr(0, path.find('?'));
  const PageAccess access = access_of(name);
  if (access == PageAccess::metrics) return metrics_pages(c, name);
  if (access == PageAccess::administrator && !(c->access & ACCESS_INTERFACE)) return no_access(c);
  if (ascii_iequals(name, "/favicon.ico")) return send_template(c, "favicon.ico");
  if (h->type == HEADER_ORIGIN && (path.empty() || path[0] != '/')) return redirect_to_interface(c);

  InterfaceReply reply;
  page_lines(reply);
  Filebuf page;
  frame_open(c, &page);
  if (access == PageAccess::anyone) {
    CGIMap none;
    run_pages(name, PageAccess::anyone, &page, none, c);
  } else if (ascii_iequals(name, "/logout")) {
    logout(&page, reply);
  } else {
    bool from_query = false;
    CGIMap parameters = read_parameters(c, path, &from_query);
    const bool posted = h->method == "POST";
    LoginResult login = interface_login(c, parameters, posted, form_action(name), &page);
    if (login.granted) {
      if (!login.set_cookie.empty()) reply.lines.push_back({"Set-Cookie", login.set_cookie});
      if (ascii_iequals(name, "/ldapcache")) return ldap_cache(c);
      menu(&page);
      const FormVerdict verdict = form_parameters_check(parameters, login.form_token);
      if (verdict != FormVerdict::pass) parameters.clear();
      if (verdict == FormVerdict::forged) {
        putlog(LOG_SECURITY | LOG_WARNING,
               "[IP: %s] web interface: a form without this session's token was ignored",
               client_ip(c));
        page.Add("<p class=\"alert\">");
        page.Add(FORGED_FORM_MESSAGE);
        page.Add("</p>\n");
      }
      parameters[FORM_TOKEN] = login.form_token;
      run_pages(interface_page_match_path(path, from_query), PageAccess::administrator, &page,
                parameters, c);
    }
  }
  frame_close(&page);
  interface_send_response(c, &page, reply);
}
