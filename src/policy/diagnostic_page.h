// The pages the proxy answers URL commands with in place of the response (the variables, the
// heads, the raw body, the keyword score, the HTML tree...): an HTML document in the web
// interface's style sent to the client with its length, and the access-log record of an answer
// the proxy gave itself (interface_send_response). The pieces of the frame are exported one by one
// so that every page (here and in the cache) is built the same way. No lock: the connection belongs
// to the worker serving it.
#pragma once

#include <string>
#include <string_view>

#include "base/html_escape.h"
#include "http/interface_response.h"

struct CONNECTION_T;
class Filebuf;

// Sends the page: `title` (already HTML) as title and heading, then `body_html`. True when it
// went out (a client that is gone gets nothing).
bool diagnostic_page_send(CONNECTION_T* connection, std::string_view title,
                          std::string_view body_html);

// Appends the start of a document: doctype, head with the character set, `title_html` (already
// escaped) as title, the style sheet, and the opening of the body.
void page_open(CONNECTION_T* connection, Filebuf* page, std::string_view title_html);
// The centring outer table and an inner table of `inner_class`; page_tables_close ends both,
// then the body and the document.
void page_tables_open(Filebuf* page, std::string_view inner_class);
void page_tables_close(Filebuf* page);
// Pages are sent with interface_send_response (http/interface_response.h).
