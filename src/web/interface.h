// The web interface's dispatcher: it takes the requests addressed to the interface, answers
// templates, the bare prefix and the directory cache itself, checks the client's right, the
// login and the anti-forgery token, and builds the page (frame, menu, every page of the table
// whose name matches) from http/interface_pages.h. No state of its own between requests; the
// page table and the login key are only read.
#pragma once

#include <string>
#include <string_view>

#include "base/cgimap.h"
#include "http/pipeline.h"

struct CONNECTION_T;

// The interface phase's handler: answered when the request was the interface's.
Verdict interface_phase(CONNECTION_T* connection);
// Answers a request addressed to the interface (status line, head, body).
void interface_handle_request(CONNECTION_T* connection);

// What pages a path reaches: the path itself when its parameters came from the form body or
// none came, and the path before its "?" when they came from the query. So a query that was
// not read (no good Referer) reaches no page.
std::string interface_page_match_path(std::string_view path, bool parameters_from_query);

// A URL (or form text) for the logs with the secret values of its query masked.
std::string interface_url_masked(std::string_view url);

// The message a page shows in place of acting on a form without the session's token.
inline constexpr char FORGED_FORM_MESSAGE[] =
    "Nothing was changed: the form did not come from this interface session.";
