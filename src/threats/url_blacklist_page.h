// The web interface's URL blacklist page (/urlbl): which categories list a host or URL, and a
// search of the category database by domain and path patterns over the ticked categories. It
// reads the rules and database the section publishes, so it holds no lock while it writes.
#pragma once

#include <cstddef>

class CGIMap;
class Filebuf;
struct CONNECTION_T;

// The most entries one search lists; the page says how many more matched.
inline constexpr size_t kUrlblPageRows = 1000;

void urlbl_page(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);

// Adds the page to the web interface's table.
void url_blacklist_page_install();
