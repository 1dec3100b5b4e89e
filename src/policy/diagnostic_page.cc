#include "policy/diagnostic_page.h"

#include <memory>

#include "base/c_string.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "http/interface_response.h"

std::string page_escaped(std::string_view text) {
  // string_to_html reads a C string: the text is cut at a NUL byte, which a page cannot show.
  std::string terminated(text.substr(0, text.find('\0')));
  unique_cstr escaped(string_to_html(terminated.c_str(), 0));
  return escaped ? escaped.get() : "";
}

bool diagnostic_page_send(CONNECTION_T* c, std::string_view title, std::string_view body_html) {
  Filebuf page;
  page.Add("<!DOCTYPE html>\n<html><head>");
  page.Add("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n");
  interface_stylesheet(c, &page);
  page.Add("<title>");
  page.Add(title);
  page.Add("</title></head><body>\n<h2>");
  page.Add(title);
  page.Add("</h2>\n");
  page.Add(body_html);
  page.Add("</body></html>\n");
  return interface_send_response(c, &page);
}
