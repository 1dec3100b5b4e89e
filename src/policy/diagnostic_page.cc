#include "policy/diagnostic_page.h"

#include <memory>

#include "base/c_string.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "http/interface_response.h"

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

bool diagnostic_page_send(CONNECTION_T* c, std::string_view title, std::string_view body_html) {
  Filebuf page;
  page_open(c, &page, title);
  page.Add("<h2>");
  page.Add(title);
  page.Add("</h2>\n");
  page.Add(body_html);
  page.Add("</body></html>\n");
  return interface_send_response(c, &page);
}
