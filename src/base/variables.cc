/*
 * Expands variables in a buffer in one pass into a new string: plain text is copied, "@@" gives
 * '@' and "@name@" gives the map's value, and the buffer is then emptied and refilled with the
 * result.
 */
#include "base/variables.h"

#include <algorithm>
#include <string_view>

#include "base/filebuf.h"

namespace {

// The longest variable name plus its closing '@'.
constexpr size_t VARIABLE_WINDOW = 63;

}  // namespace

void variables_parse(std::map<std::string, std::string>& map, Filebuf* buf) {
  if (buf == nullptr || buf->data == nullptr) return;
  std::string_view in = buf->view();
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t at = in.find('@', i);
    if (at == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, at - i));
    if (at + 1 < in.size() && in[at + 1] == '@') {
      out += '@';
      i = at + 2;
      continue;
    }
    std::string_view window = in.substr(at + 1, VARIABLE_WINDOW);
    size_t close = window.find('@');
    std::string_view name = window.substr(0, close);
    // operator[] adds an unknown name to the caller's map with an empty value, so the name inserts
    // nothing but the map grows.
    out += map[std::string(name)];
    // An unclosed variable swallows its whole window and one byte more.
    i = close != std::string_view::npos ? at + 1 + close + 1
                                        : std::min(in.size(), at + 1 + VARIABLE_WINDOW + 1);
  }
  buf->Resize(0);
  buf->Add(out);
}
