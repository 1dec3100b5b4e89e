// Feeds arbitrary bytes to the category list reader, cut into pieces at places the input itself
// chooses, as a domains list and as a urls list. The lines handed on must be the same whatever
// the cut, each a usable entry of at most the longest line; every line is either handed on or
// counted as skipped; and every entry the database took must be found again by the lookup a
// request makes for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "threats/category_database.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> read_lines(std::string_view text, size_t step, size_t* skipped,
                                    size_t* lines) {
  std::vector<std::string> out;
  CategoryListReader reader([&](std::string_view line) { out.emplace_back(line); });
  for (size_t at = 0; at < text.size(); at += step) reader.feed(text.substr(at, step));
  reader.finish();
  *skipped = reader.skipped();
  *lines = reader.lines();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 97;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t skipped_whole = 0, lines_whole = 0, skipped_cut = 0, lines_cut = 0;
  const std::vector<std::string> whole =
      read_lines(text, text.size() + 1, &skipped_whole, &lines_whole);
  const std::vector<std::string> cut = read_lines(text, step, &skipped_cut, &lines_cut);
  require(whole == cut && skipped_whole == skipped_cut && lines_whole == lines_cut);
  require(whole.size() + skipped_whole == lines_whole);
  for (const std::string& line : whole)
    require(line.size() <= CategoryListReader::kMaxLine && category_line_usable(line));

  CategoryDatabase db({"domains", "urls"});
  std::vector<CategoryId> found;
  for (const std::string& line : whole) {
    if (db.domain_add(0, line)) {
      db.matches(line, "/", found);
      require(!found.empty() && found.front() == 0);
    }
    if (db.url_add(1, line)) {
      const size_t slash = line.find('/');
      const std::string host = line.substr(0, slash);
      const std::string path = slash == std::string::npos ? "/" : line.substr(slash);
      db.matches(host, path, found);
      bool listed = false;
      for (CategoryId id : found) listed = listed || id == 1;
      require(listed);
    }
  }
  db.each([](const CategoryDatabase::Listing& l) {
    require(!l.domain.empty() && l.category < 2);
    return true;
  });
  return 0;
}
