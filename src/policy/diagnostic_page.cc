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

std::string page_escaped(std::string_view text) {
  // string_to_html reads a C string: the text is cut at a NUL byte, which a page cannot show.
  std::string terminated(text.substr(0, text.find('\0')));
  unique_cstr escaped(string_to_html(terminated.c_str(), 0));
  return escaped ? escaped.get() : "";
}

bool diagnostic_page_send(CONNECTION_T* c, std::string_view title, std::string_view body_html) {
  if (c == nullptr || c->client == nullptr || c->client->failed || (c->flags & CONN_CLIENT_GONE))
    return false;
  Filebuf page;
  page.Add("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>");
  page.Add("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n");
  if (template_section != nullptr) template_section->insert(c, &page, "interface.css");
  page.Add("<title>");
  page.Add(title);
  page.Add("</title></head><body>\n<h2>");
  page.Add(title);
  page.Add("</h2>\n");
  page.Add(body_html);
  page.Add("</body></html>\n");

  auto head = std::unique_ptr<HEADER>(header_new());
  head->type = HEADER_RESPONSE;
  head->code = STATUS_OK;
  head->content_type = "text/html";
  head->cache_control = "no-cache";
  head->content_length = static_cast<size_t>(page.size);
  head->flags |= HEADER_HAS_LENGTH;
  header_send(head.get(), c, 0, 2);
  if (!(c->flags & CONN_HEAD)) c->client->WriteFilebuf(&page);

  c->log.status = STATUS_OK;
  c->log.set_peer_self();
  c->log.size = static_cast<uint64_t>(page.size);
  c->log.mime = "text/html";
  return true;
}
