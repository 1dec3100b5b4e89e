#include "web/status_pages.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_string.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "base/regexp.h"
#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/interface_pages.h"
#include "http/pipeline.h"
#include "http/serverpool.h"
#include "net/dns_cache.h"
#include "policy/diagnostic_page.h"
#include "web/status_html.h"

namespace {

// A request a worker is serving, copied out of the thread table.
struct Transfer {
  unsigned clientid = 0;
  std::string ip;
  int requests = 0;
  std::string method;
  std::string url;
  time_t started = 0;
};

// The busy entries of the table under threadlistlock (each entry's own lock nests inside it),
// leaving out the worker that serves this very page: it is no transfer of the proxy's users.
std::vector<Transfer> transfers_now(int own_entry) {
  std::vector<Transfer> transfers;
  const int limit = std::min(options().max_threads, THREAD_TABLE_SIZE);
  std::lock_guard<std::mutex> table(threadlistlock);
  for (int i = 0; i < limit; ++i) {
    THREAD_T& entry = threads[i];
    if (entry.state != THREAD_BUSY || i == own_entry) continue;
    std::lock_guard<std::mutex> status(entry.status_lock);
    transfers.push_back(
        {entry.clientid, entry.ip, entry.requests, entry.method, entry.url, entry.started});
  }
  return transfers;
}

std::string text_or_none(const std::string& text) {
  return text.empty() ? "NONE" : html_text(text);
}

// The lines of a head, two columns a row, the row classes going on from `row`.
void header_rows(std::string& out, const char* heading, const std::list<HTTP_HEADER>& lines,
                 int& row) {
  out += "<table class=\"list\">\n<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">";
  out += heading;
  out += "</td></tr>\n<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n";
  for (const HTTP_HEADER& line : lines) {
    out += "<tr class=\"";
    out += list_row_class(row++);
    out += "\"><td>";
    out += html_text(line.name);
    out += "</td><td>";
    out += html_text(line.value);
    out += "</td></tr>\n";
  }
  out += "</table>\n";
}

// The size a form asks the log buffer to keep: a whole number of lines, nothing else (a typo
// must not empty the buffer the way a size of 0 does).
bool size_parameter(const std::string& text, int* size) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, *size);
  return error == std::errc() && stop == end && *size >= 0;
}

void log_form(std::string& out, const CGIMap& parameters, const std::string& pattern, int size) {
  out +=
      "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td "
      "align=\"center\">\n<form action=\"log\" method=\"POST\">";
  out += form_token_field(parameters);
  out +=
      "\n<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" "
      "align=\"center\">Regular expression match</td></tr>\n<tr><td colspan=\"2\" "
      "align=\"center\"><input type=\"text\" name=\"pattern\" value=\"";
  out += html_text(pattern);
  out +=
      "\" size=\"60\"></td></tr>\n<tr><td align=\"center\">Log buffer size: <input "
      "type=\"text\" name=\"size\" value=\"";
  out += std::to_string(size);
  out +=
      "\" size=\"10\"></td>\n<td align=\"center\">Clear log: <input type=\"checkbox\" "
      "name=\"clear\"></td></tr>\n<tr class=\"dialogfoot\"><td colspan=\"2\" "
      "align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</table></form>"
      "</td></tr> <tr><td><br></td></tr>\n<tr><td align=\"center\"><table class=\"list\">\n";
}

}  // namespace

void status_page_connections(Filebuf* page, CGIMap&, CONNECTION_T* c) {
  const std::vector<Transfer> transfers = transfers_now(c != nullptr ? c->thread : -1);
  const time_t now = std::time(nullptr);
  std::string out;
  out.reserve(512 + transfers.size() * 160);
  out +=
      "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td>\n"
      "<table class=\"list\">\n<tr class=\"dialoghead\"><td id=\"active-connections\" "
      "colspan=\"6\" align=\"center\"><b>Transferring</b></td></tr>\n<tr "
      "class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td>"
      "<td>URL</td><td>Age</td></tr>\n";
  int row = 0;
  for (const Transfer& t : transfers) {
    out += "<tr class=\"";
    out += list_row_class(row++);
    out += "\"><td>" + std::to_string(t.clientid) + "</td><td>" + html_text(t.ip) + "</td><td>" +
           std::to_string(t.requests) + "</td><td>" + text_or_none(t.method) + "</td><td>" +
           text_or_none(t.url) + "</td><td>" +
           std::to_string(t.started > 0 && now > t.started ? now - t.started : 0) + "</td></tr>\n";
  }
  out +=
      "</table>\n<script>document.getElementById(\"active-connections\").innerHTML=\"<b>"
      "Transferring Total Active Connections: " +
      std::to_string(row) + "</b>\";</script>\n</td></tr> <tr><td><br></td></tr> <tr><td>\n";
  page->Add(out);
  if (client_pool != nullptr) client_pool->show_connections(page);
  page->Add("</td></tr> </table>\n");
}

void status_page_dnscache(Filebuf* page, CGIMap&, CONNECTION_T*) {
  const std::vector<DnsCacheListing> entries = dnscache_list();
  const time_t now = std::time(nullptr);
  std::string out;
  out.reserve(128 + entries.size() * 96);
  out +=
      "<table class=\"list\">\n<tr class=\"listhead\"><td>Hostname</td><td>IP "
      "address</td><td>Age</td></tr>\n";
  int row = 0;
  for (const DnsCacheListing& e : entries) {
    out += "<tr class=\"";
    out += list_row_class(row++);
    out += "\"><td>" + html_text(e.name) + "</td><td>" + html_text(e.addresses) + "</td><td>" +
           std::to_string(now > e.resolved ? now - e.resolved : 0) + "</td></tr>\n";
  }
  out += "</table>\n";
  page->Add(out);
}

void status_page_pool(Filebuf* page, CGIMap&, CONNECTION_T*) {
  const std::vector<ServerPoolListing> entries =
      server_pool != nullptr ? server_pool->Listing() : std::vector<ServerPoolListing>();
  std::string out;
  out.reserve(512 + entries.size() * 128);
  out +=
      "<table class=\"list\">\n<tr class=\"dialoghead\"><td id=\"connection-pool\" "
      "colspan=\"6\" align=\"center\"><b>Idle Outbound Connections in Pool:</b></td></tr>\n"
      "<tr class=\"listhead\"><td>Protocol</td><td>Host</td><td>Port</td><td>Username</td>"
      "<td>Age</td><td>Privacy</td></tr>\n";
  int row = 0;
  for (const ServerPoolListing& e : entries) {
    out += "<tr class=\"";
    out += list_row_class(row++);
    out += "\"><td>" + html_text(e.protocol) + "</td><td>" + html_text(e.host) + "</td><td>" +
           std::to_string(e.port) + "</td><td>" +
           (e.user.empty() ? std::string("(none)") : html_text(e.user)) + "</td><td>" +
           std::to_string(e.age) + "</td><td>" +
           (e.id == SERVERPOOL_COMMON ? std::string("common") : std::to_string(e.id)) +
           "</td></tr>\n";
  }
  out +=
      "</table>\n<script>document.getElementById(\"connection-pool\").innerHTML=\"<b>Idle "
      "Outbound Connections in Pool: " +
      std::to_string(row) + "</b>\";</script>\n";
  page->Add(out);
}

void status_page_headers(Filebuf* page, CGIMap&, CONNECTION_T* c) {
  static const std::list<HTTP_HEADER> kNone;
  const HEADER* head = c != nullptr ? c->header.get() : nullptr;
  const std::list<HTTP_HEADER>& received = head != nullptr ? head->headers : kNone;
  // Without a rule that changed the head the filter leaves the lines as received.
  const std::list<HTTP_HEADER>& sent = head == nullptr                        ? kNone
                                       : (head->flags & HEADER_SEND_FILTERED) ? head->filtered
                                                                              : received;
  std::string out;
  int row = 0;
  out += "<table>\n<tr><td>";
  header_rows(out, "Unfiltered", received, row);
  out += "</td></tr>\n<tr><td><br></td></tr>\n<tr><td>";
  header_rows(out, "Filtered", sent, row);
  out += "</td></tr>\n</table>\n";
  page->Add(out);
}

void status_page_log(Filebuf* page, CGIMap& parameters, CONNECTION_T*) {
  LOGBUFFER* buffer = global.logbuffer;
  if (parameters["clear"] == "on") logbuffer_clear(buffer);
  int new_size = 0;
  if (size_parameter(parameters["size"], &new_size)) logbuffer_resize(buffer, new_size);
  const std::string& pattern = parameters["pattern"];
  // Compiled before the buffer is read: a pattern that does not compile is logged, and logging
  // takes the buffer's write lock.
  const unique_regex filter = rule_pattern(pattern);
  const bool unusable = !pattern.empty() && filter == nullptr;

  std::string out;
  if (buffer == nullptr) {
    log_form(out, parameters, pattern, 0);
  } else {
    ReadLock lock(buffer->lock);
    out.reserve(1024 + static_cast<size_t>(buffer->count) * 160);
    log_form(out, parameters, pattern, buffer->size);
    int row = 0;
    for (const LOGBUFFER_ENTRY* e = buffer->newest; e != nullptr && !unusable; e = e->older) {
      if (filter != nullptr && reg_exec(filter.get(), e->line) != 0) continue;
      unique_cstr line(string_to_html(e->line, HTML_BREAK_LINES));
      out += "<tr class=\"";
      out += list_row_class(row++);
      out += "\"><td>";
      out += line ? line.get() : "";
      out += "</td></tr>\n";
    }
  }
  if (unusable) out += "<tr class=\"listeven\"><td>The pattern does not compile</td></tr>\n";
  out += "</table></td></tr></table>\n";
  page->Add(out);
}

void status_page_prefetch(Filebuf*, CGIMap&, CONNECTION_T*) {}

void status_page_pipeline(Filebuf* page, CGIMap&, CONNECTION_T*) {
  const std::vector<PipelineRow> rows = pipeline_rows();
  const std::vector<InterfacePage>& pages = interface_pages();
  std::string out;
  out.reserve(512 + (rows.size() + pages.size()) * 128);
  out +=
      "<table class=\"list\">\n<tr class=\"dialoghead\"><td colspan=\"4\" "
      "align=\"center\"><b>Request pipeline</b></td></tr>\n<tr class=\"listhead\"><td>Phase</td>"
      "<td>Order</td><td>Handler</td><td>Subsystem</td></tr>\n";
  int row = 0;
  for (const PipelineRow& r : rows) {
    out += "<tr class=\"";
    out += list_row_class(row++);
    out += "\"><td>" + html_text(phase_name(r.phase)) + "</td><td>" + std::to_string(r.order) +
           "</td><td>" + html_text(r.handler) + "</td><td>" + html_text(r.subsystem) +
           "</td></tr>\n";
  }
  out +=
      "</table>\n<br>\n<table class=\"list\">\n<tr class=\"dialoghead\"><td colspan=\"3\" "
      "align=\"center\"><b>Interface pages</b></td></tr>\n<tr class=\"listhead\"><td>Page</td>"
      "<td>Label</td><td>Subsystem</td></tr>\n";
  row = 0;
  for (const InterfacePage& p : pages) {
    out += "<tr class=\"";
    out += list_row_class(row++);
    out += "\"><td>" + html_text(p.name) + "</td><td>" + html_text(p.label) + "</td><td>" +
           html_text(p.subsystem) + "</td></tr>\n";
  }
  out += "</table>\n";
  page->Add(out);
}

void status_pages_add() {
  const struct {
    const char* name;
    const char* label;
    PageHandler handler;
    MenuRow row;
  } pages[] = {
      {"/connections", "Active connections", status_page_connections, MenuRow::status},
      {"/dnscache", "DNS cache", status_page_dnscache, MenuRow::status},
      {"/headers", "Show headers", status_page_headers, MenuRow::status},
      {"/pipeline", "Request pipeline", status_page_pipeline, MenuRow::status},
      {"/cache", "View cache entries", status_page_cache, MenuRow::browse},
      {"/pool", "Connection pool", status_page_pool, MenuRow::browse},
      {"/prefetch", "Prefetch queue", status_page_prefetch, MenuRow::browse},
      {"/log", "View log entries", status_page_log, MenuRow::settings},
  };
  for (const auto& p : pages)
    interface_page_add(
        {.name = p.name, .label = p.label, .handler = p.handler, .row = p.row, .subsystem = "web"});
}
