// Checks pages of the web interface with the Nu HTML checker (vnu.jar from tests/browser, run
// by the system's Java). The interface keeps the presentational table attributes of its design
// (align, cellpadding, width...), which the checker reports as obsolete; those reports are left
// out, everything else (misnested or stray tags, bad attributes, unescaped text) is a problem.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

// Whether the checker and Java are installed (scripts/deps.sh --test installs both).
bool html_checker_available();
// The checker's reports for each page, "page N: message"; empty when every page is valid.
// Pages are checked in one run of the checker (it takes a second to start).
std::vector<std::string> html_problems(const std::vector<std::string>& pages);

}  // namespace qvtest
