// The diagnostic pages that show what the proxy knows about the very request that asked for them
// with a URL command: its template variables, its request and response heads, the response body
// as text, the result of a loop-back test through the parent proxy and its transfer limits. Each
// builds its page from the connection record alone and sends it itself; every text that comes
// from the request or the response is escaped.
// No lock: the connection belongs to the worker serving it.
#pragma once

class Filebuf;
struct CONNECTION_T;

// Every template variable of the request, in name order; line feeds and blanks kept visible.
void show_variables(CONNECTION_T* connection);
// The request head and the response head as received.
void show_headers(CONNECTION_T* connection);
// `body` as text, up to a NUL byte if it holds one; the body itself is left as it was.
void show_filebuf(CONNECTION_T* connection, const Filebuf* body);
// The head the parent proxy forwards back to this proxy, or why there is none; the response
// head the test leaves behind is dropped after the page.
void show_proxytest(CONNECTION_T* connection);
// The request's download and upload limits.
void limits_show(CONNECTION_T* connection);

// The pipeline's side: the page of `command` when it is one of the above; true when it was
// sent.
bool request_page(CONNECTION_T* connection, const char* command);
// The body as text when the request carries the "raw" command (asked once the body passed its
// checks); true when the page was sent in place of the response.
bool raw_page(CONNECTION_T* connection, const Filebuf* body);
