// The metrics page: the statistics counters, the thread table, the pools and the cache in the
// plain-text exposition format that monitoring systems scrape. It also keeps the count of
// answered requests by status class (atomics, counted at the end of each request).
#pragma once

#include <string>
#include <string_view>

class Filebuf;

// Counts one answered request under its status class (1xx to 5xx); other statuses are not
// counted.
void metrics_count_status(int status);
// The whole exposition text.
std::string metrics_text();
// A label value as the format writes it between its quotes: backslash, double quote and line
// feed escaped.
std::string metrics_label_escaped(std::string_view value);
