#include "policy/request_pages.h"

#include <cstring>
#include <string>

#include "base/c_string.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "base/size_text.h"
#include "http/connection.h"
#include "http/proto_http.h"
#include "http/url_commands.h"
#include "policy/diagnostic_page.h"

namespace {

// The request's host and path, escaped: what every title here names.
std::string request_target(const CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  if (h == nullptr) return "";
  return html_text(h->host) + html_text(h->file);
}

void page_start(CONNECTION_T* c, Filebuf* page, const char* title) {
  page_open(c, page, title + request_target(c));
}

// A head as received, in a preformatted row of its own (an absent head leaves the row empty).
// Added in pieces: a head has no length bound.
void head_row(Filebuf* page, const std::unique_ptr<HEADER>& head) {
  page->Add("<tr><td><pre>");
  if (head != nullptr) page->Add(html_text(head->raw));
  page->Add("</pre></td></tr>\n");
}

std::string size_text(unsigned bytes) {
  unique_cstr text(filesize(bytes));
  return text ? text.get() : "";
}

}  // namespace

void show_variables(CONNECTION_T* c) {
  Filebuf page;
  page_start(c, &page, "Variables for ");
  page_tables_open(&page, "list");
  page.Add("<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n");
  bool even = true;
  for (const auto& [name, value] : c->variables) {
    constexpr int kVisibleSpacing = HTML_BREAK_LINES | HTML_HARD_BLANKS;
    page.Add(even ? "<tr class=\"listeven\"><td>" : "<tr class=\"listodd\"><td>");
    page.Add(html_text(name, kVisibleSpacing));
    page.Add("</td><td>");
    page.Add(html_text(value, kVisibleSpacing));
    page.Add("</td></tr>\n");
    even = !even;
  }
  page_tables_close(&page);
  interface_send_response(c, &page);
}

void show_headers(CONNECTION_T* c) {
  Filebuf page;
  page_start(c, &page, "HTTP headers to/from ");
  page_tables_open(&page, "bigdialog");
  page.Add("<tr class=\"dialoghead\"><td align=\"center\">Client header</td></tr>\n");
  head_row(&page, c->header);
  page.Add("<tr class=\"dialoghead\"><td align=\"center\">Server header</td></tr>\n");
  head_row(&page, c->rheader);
  page_tables_close(&page);
  interface_send_response(c, &page);
}

void show_filebuf(CONNECTION_T* c, const Filebuf* body) {
  Filebuf page;
  page_start(c, &page, "Raw contents of ");
  page.Add("<pre>\n");
  if (body != nullptr) page.Add(html_text(body->view()));
  page.Add("</pre>\n</body></html>\n");
  interface_send_response(c, &page);
}

void show_proxytest(CONNECTION_T* c) {
  Filebuf page;
  page_start(c, &page, "Proxy test for ");
  page_tables_open(&page, "centerdialog");
  const std::string parent = html_text(c->forward_host);
  if (c->forward_type != FORWARD_HTTP_PROXY) {
    page.Add("<tr><td>Not forwarding through HTTP proxy</td></tr>\n");
  } else if (proxy_test(c)) {
    page.Addf("<tr><td>Headers received from %s:%d</td></tr>\n", parent.c_str(), c->forward_port);
    head_row(&page, c->rheader);
  } else {
    page.Addf("<tr><td>%s:%d failed to connect back</td></tr>\n", parent.c_str(), c->forward_port);
  }
  page_tables_close(&page);
  interface_send_response(c, &page);
  // The looped-back head is no response to the request: nothing after the page may take it for
  // one.
  c->rheader.reset();
}

void limits_show(CONNECTION_T* c) {
  Filebuf page;
  const std::string title = "Transfer limits for " + request_target(c);
  page_open(c, &page, title);
  page_tables_open(&page, "bigdialog");
  page.Add("<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">");
  page.Add(title);
  page.Add("</td></tr>\n");
  page.Addf("<tr><td>Download limit</td><td>%s</td></tr>\n",
            size_text(c->download_remaining).c_str());
  page.Addf("<tr><td>Upload limit</td><td>%s</td></tr>\n", size_text(c->upload_limit).c_str());
  page_tables_close(&page);
  interface_send_response(c, &page);
}

bool request_page(CONNECTION_T* c, const char* command) {
  if (command == nullptr) return false;
  static constexpr struct {
    const char* command;
    void (*show)(CONNECTION_T*);
  } kPages[] = {{"variables", show_variables},
                {"headers", show_headers},
                {"proxytest", show_proxytest},
                {"limits", limits_show}};
  for (const auto& page : kPages) {
    if (std::strcmp(command, page.command) != 0) continue;
    page.show(c);
    return true;
  }
  return false;
}

bool raw_page(CONNECTION_T* c, const Filebuf* body) {
  if (!url_command_present(c, "raw")) return false;
  show_filebuf(c, body);
  return true;
}
