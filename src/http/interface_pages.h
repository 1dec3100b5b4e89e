// The table of the web interface's pages: each subsystem adds the pages it owns (the directory's
// "ldap", the cache browser, the section editor...) from its install function, and the
// dispatcher of the web interface runs the handlers whose name matches a request's path and
// builds its menu from the table. Pages that need no login (the user's own statistics, the
// metrics) and pages that are no HTML in the interface's frame say so in their entry.
// No lock: pages are added only by the start-up thread (or a test's own thread) before any
// worker exists, and the table is only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "base/cgimap.h"

struct CONNECTION_T;
class Filebuf;

// Appends its part of the page (inside the frame and after the menu) for the request.
using PageHandler = void (*)(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);

// Where a page's link stands in the top menu: the row, then the order of adding within it.
// `none`: reachable by its name, not linked from the menu.
enum class MenuRow { status, browse, settings, tools, none };

// Who may see a page. `administrator`: the interface right of the access rule and the login;
// `anyone`: every client that reaches the interface (its own statistics); `metrics`: a client
// whose access rule grants the metrics right, without a login.
enum class PageAccess { administrator, anyone, metrics };

struct InterfacePage {
  std::string name{};   // "/connections": the path after the interface host, with its "/"
  std::string label{};  // the menu text: "Active connections"
  PageHandler handler = nullptr;
  MenuRow row = MenuRow::none;
  std::string subsystem{};  // who added it, for the table's own listing
  PageAccess access = PageAccess::administrator;
  // Empty: the handler appends HTML inside the interface's frame. Otherwise the handler's text
  // is the whole body, sent with this Content-Type ("text/plain; version=0.0.4").
  std::string content_type{};
};

// Adds a page; false (nothing added) for a null handler or a name without a leading "/".
// Several pages may share a name: they run in the order they were added.
bool interface_page_add(InterfacePage page);
// The pages in the order they were added.
const std::vector<InterfacePage>& interface_pages();
// Empties the table (tests).
void interface_pages_clear();
