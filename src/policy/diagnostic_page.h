// The pages the policy sections answer URL commands with in place of the response (the keyword
// score, the HTML tree): an HTML document in the web interface's style sent to the client with
// its length, and the access-log record of an answer the proxy gave itself.
// No lock: the connection belongs to the worker serving it.
#pragma once

#include <string>
#include <string_view>

struct CONNECTION_T;

// Sends the page: `title` (already HTML) as title and heading, then `body_html`. True when it
// went out (a client that is gone gets nothing).
bool diagnostic_page_send(CONNECTION_T* connection, std::string_view title,
                          std::string_view body_html);
// The text HTML-escaped for a page (no line breaks added).
std::string page_escaped(std::string_view text);
