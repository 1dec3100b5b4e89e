// HTML escaping of text for the pages the proxy writes, and the clickable path line of a
// directory listing. No shared state and no locks; the line length of string_to_html is read
// from a slot the general settings fill at start-up.
#pragma once

#include <string>
#include <string_view>

#include "core/extension_point.h"

// HTML escaping of text for pages: '"', '<', '>', '&' become entities.
// Flag values may be or-ed:
enum : int {
  HTML_BREAK_LINES = 1,   // line feed -> "<br>"
  HTML_HARD_BLANKS = 2,   // blank -> "&nbsp;"
  HTML_ESCAPE_SCRIPT = 4  // backslash before each of ';.?/\[]{}()+*|$ and '
};
// With flags exactly HTML_BREAK_LINES a "<br>" is also inserted after every
// n-th character of a run without blanks, n being the configured line
// length; a line length of 0 or less (or no source registered) inserts none.
char* string_to_html(const char* s, int flags);
// The same as a string, for pages built as strings. The text ends at a NUL byte, which a page
// cannot show.
std::string html_text(std::string_view text, int flags = 0);
// Where string_to_html reads the line length: the general settings plug in here at start-up.
extern ExtensionPoint<int()> html_line_length;

// Clickable path line of a directory listing: a link to "/" and one link per
// segment to the cumulative path. Targets and texts are HTML-escaped.
char* path_to_url(const char* path);
