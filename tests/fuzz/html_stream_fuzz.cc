// Feeds arbitrary bytes to the HTML tag stream in pieces, the split points taken from the input,
// then ends it and walks the tree. However the body is cut, the tree must be the one the whole
// body gives at once; the links must hold together (every child points back to its parent, the
// list runs both ways), no node may sit deeper than the nesting bound, the walk must meet every
// node exactly once, and nothing may read past the input or leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/options.h"
#include "policy/html_stream.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// The tree in tree order, checked on the way.
std::string walk(const HTMLStream& s) {
  std::string out;
  size_t visited = 0;
  int level = 0;
  const htmlstream_node* n = s.first();
  require(n == nullptr || (n->previous == nullptr && n->parent == nullptr));
  while (n != nullptr) {
    ++visited;
    require(visited <= s.node_count());
    require(level < HTMLSTREAM_NESTING_MAX);
    require(n->tag != nullptr || !n->text.empty());
    require(n->tag == nullptr || !n->tag->name.empty());
    if (n->next != nullptr) require(n->next->previous == n && n->next->parent == n->parent);
    out += std::to_string(level) + (n->tag ? "<" + n->tag->name : "\"" + n->text) + "\n";
    if (n->tag)
      for (const auto& [name, value] : n->tag->attributes) out += name + "=" + value + "\n";
    if (n->child != nullptr) {
      require(n->child->parent == n && n->child->previous == nullptr);
      require(n->depth >= 1);
      n = n->child;
      ++level;
      continue;
    }
    while (n != nullptr && n->next == nullptr) {
      n = n->parent;
      --level;
    }
    if (n != nullptr) n = n->next;
  }
  require(visited == s.node_count());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The nesting warning would flood the output.
  options().log_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte says how many split points follow (at most 7), each one byte, taken as a
  // share of the body; the rest is the body.
  const size_t cuts = data[0] % 8;
  if (size < 1 + cuts) return 0;
  // Copies of exactly the body, so the sanitizer catches any read past it.
  const std::vector<char> body(data + 1 + cuts, data + size);
  std::vector<size_t> points;
  for (size_t i = 0; i < cuts; ++i) points.push_back(body.size() * data[1 + i] / 255);

  HTMLStream whole;
  whole.Add(body.data(), static_cast<unsigned>(body.size()));
  whole.Add(nullptr, 0);
  const std::string expected = walk(whole);

  HTMLStream pieces;
  size_t at = 0;
  for (size_t point : points) {
    if (point < at) point = at;
    std::vector<char> piece(body.begin() + static_cast<std::ptrdiff_t>(at),
                            body.begin() + static_cast<std::ptrdiff_t>(point));
    // An empty piece is not given: Add(nullptr, 0) would end the body.
    if (!piece.empty()) pieces.Add(piece.data(), static_cast<unsigned>(piece.size()));
    at = point;
  }
  std::vector<char> rest(body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
  if (!rest.empty()) pieces.Add(rest.data(), static_cast<unsigned>(rest.size()));
  pieces.Add(nullptr, 0);
  require(walk(pieces) == expected);
  return 0;
}
