// Answers the proxy gives from its own pages (the web interface, the pages of URL commands):
// a finished page sent as a complete response with its length, never cached, and the
// access-log record of an answer the proxy gave itself. No lock: the connection belongs to the
// worker serving it.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct CONNECTION_T;
class Filebuf;

struct InterfaceReply {
  int status = 200;
  std::string content_type = "text/html";
  // Further head lines (name, value): cookies, the date.
  std::vector<std::pair<std::string, std::string>> lines{};
};

// Sends the page with the reply's status, type and lines; the body is left out for a HEAD
// request. False when the client is gone (nothing is sent).
bool interface_send_response(CONNECTION_T* connection, Filebuf* page,
                             const InterfaceReply& reply = {});
// Appends the interface's style sheet (the template "interface.css") to a page's head.
void interface_stylesheet(CONNECTION_T* connection, Filebuf* page);
