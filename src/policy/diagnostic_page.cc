#include "policy/diagnostic_page.h"

#include <memory>

#include "base/c_string.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "net/socket.h"

std::string page_escaped(std::string_view text, int flags) {
  // string_to_html reads a C string: the text is cut at a NUL byte, which a page cannot show.
  std::string terminated(text.substr(0, text.find('\0')));
  unique_cstr escaped(string_to_html(terminated.c_str(), flags));
  return escaped ? escaped.get() : "";
}

void interface_stylesheet(CONNECTION_T* c, Filebuf* page) {
  if (template_section != nullptr) template_section->insert(c, page, "interface.css");
}

void page_open(CONNECTION_T* c, Filebuf* page, std::string_view title_html) {
  page->Add("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>");
  page->Add(title_html);
  page->Add("</title>\n");
  // In the head: a browser applies it before the first table is drawn, and a style element in
  // the body is not valid HTML.
  interface_stylesheet(c, page);
  page->Add("</head><body>\n");
}

void page_tables_open(Filebuf* page, std::string_view inner_class) {
  page->Add(
      "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td "
      "align=\"center\">\n<table class=\"");
  page->Add(inner_class);
  page->Add("\">\n");
}

void page_tables_close(Filebuf* page) {
  page->Add("</table>\n</td></tr></table>\n</body></html>\n");
}

bool interface_send_response(CONNECTION_T* c, Filebuf* page) {
  if (c == nullptr || c->client == nullptr || c->client->failed || (c->flags & CONN_CLIENT_GONE))
    return false;
  auto head = std::unique_ptr<HEADER>(header_new());
  head->type = HEADER_RESPONSE;
  head->code = STATUS_OK;
  head->content_type = "text/html";
  head->cache_control = "no-cache";
  head->content_length = static_cast<size_t>(page->size);
  head->flags |= HEADER_HAS_LENGTH;
  header_send(head.get(), c, Flow::to_client, 2);
  if (!(c->flags & CONN_HEAD)) c->client->WriteFilebuf(page);

  c->log.status = STATUS_OK;
  c->log.set_peer_self();
  c->log.size = static_cast<uint64_t>(page->size);
  c->log.mime = "text/html";
  return true;
}

bool diagnostic_page_send(CONNECTION_T* c, std::string_view title, std::string_view body_html) {
  if (c == nullptr || c->client == nullptr || c->client->failed || (c->flags & CONN_CLIENT_GONE))
    return false;
  Filebuf page;
  page_open(c, &page, title);
  page.Add("<h2>");
  page.Add(title);
  page.Add("</h2>\n");
  page.Add(body_html);
  page.Add("</body></html>\n");
  return interface_send_response(c, &page);
}
