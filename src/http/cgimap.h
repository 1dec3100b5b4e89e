// The parameters of a web-interface form, by name. A page handler reads them by subscript, which
// yields an empty value for an absent name. Filling the map from a query string or a form body
// belongs to the web-interface dispatcher.
#pragma once

#include <map>
#include <string>

class CGIMap : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
};
