// A strict reader of the metrics text exposition, shared by the unit test of the metrics page
// and the test that reads it through the daemon: every family announced by HELP then TYPE
// before its samples, names and label names of the allowed characters, label values with only
// the three escapes, numbers that read whole, no sample twice, a final line feed.
#pragma once

#include <map>
#include <string>

namespace qvtest {

struct Exposition {
  // By "name{label=value,...}" with the label values unescaped; a bare name without labels.
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family name -> "counter" or "gauge"
  std::string fault;                         // the first fault and its line; empty when valid
};

Exposition metrics_parse(const std::string& text);

}  // namespace qvtest
