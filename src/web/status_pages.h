// The status pages of the web interface: read-only views of the proxy's run-time tables (the
// requests being served, the DNS cache, the pools, this request's head, the log buffer, the
// cache) and the request pipeline with the page table, plus the two maintenance actions of the
// log page (clear, resize) and the cache browser (delete). Each page reads under exactly one
// lock, the one of the structure it shows, and appends its HTML to the page in one piece.
// No state of its own: the parameters and the page live for one request on its worker.
#pragma once

#include "base/cgimap.h"

struct CONNECTION_T;
class Filebuf;

// Adds the status pages to the interface's page table (once per start-up, from web_install).
void status_pages_add();

// The handlers, for the table and the tests.
void status_page_connections(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
void status_page_dnscache(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
void status_page_pool(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
void status_page_headers(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
// "clear" = "on" empties the log buffer; "size" (a whole number) resizes it; "pattern" filters.
void status_page_log(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
// Appends nothing: the queue has no view yet, the page is its frame and menu.
void status_page_prefetch(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
void status_page_pipeline(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
// The cache browser (status_cache.cc): "show" = "yes" lists, "delete" = "on" drops the matches.
void status_page_cache(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
