// The HTML page of an FTP directory listing: the clickable path, a table of the entries with
// links that sort it, and the form whose POST carries the file operations. Every text that comes
// from the request or the server is escaped. A pure function: no state, no lock.
#pragma once

#include <string>

#include "upstream/dir_list.h"

struct ListingView {
  std::string site;    // "ftp://host:port", for the title
  std::string path;    // the directory's path as in the URL, ending in '/'
  std::string notice;  // what the operations of this request did (plain text), or empty
  std::string style;   // the style sheet's markup for the head, or empty
};

std::string ftp_listing_html(const DirList& list, const ListingView& view);
