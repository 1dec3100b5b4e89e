#include "html_check.h"

#include <cstdlib>
#include <sstream>

#include "harness.h"

namespace qvtest {

namespace {

const char* const kChecker = QV_SOURCE_DIR "/tests/browser/node_modules/vnu-jar/build/dist/vnu.jar";

// Reports about the design's presentational attributes, not about the page's structure.
const char* const kTolerated = ".*(is obsolete|Consider using CSS|Consider avoiding).*";

// The Java launcher found on PATH: run() executes a path, it does not search for the program.
std::string java_path() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/java";
    if (file_exists(candidate)) return candidate;
  }
  return "java";
}

}  // namespace

bool html_checker_available() {
  return file_exists(kChecker) && run({java_path(), "-version"}).status == 0;
}

std::vector<std::string> html_problems(const std::vector<std::string>& pages) {
  TempDir dir;
  std::vector<std::string> argv = {java_path(), "-jar", kChecker,          "--errors-only",
                                   "--format",  "text", "--filterpattern", kTolerated};
  for (size_t i = 0; i < pages.size(); ++i)
    argv.push_back(dir.write("page" + std::to_string(i) + ".html", pages[i]));
  RunResult result = run(argv, 120);
  std::vector<std::string> problems;
  std::istringstream lines(result.out + result.err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Error: ", 0) != 0) continue;
    std::string where;
    if (std::getline(lines, where)) {
      const size_t at = where.find("/page");
      if (at != std::string::npos) line = where.substr(at + 1) + ": " + line;
    }
    problems.push_back(line);
  }
  if (problems.empty() && result.status != 0)
    problems.push_back("the checker failed: " + result.err);
  return problems;
}

}  // namespace qvtest
