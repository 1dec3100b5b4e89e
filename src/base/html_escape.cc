#include "base/html_escape.h"

#include <string>
#include <string_view>

#include "base/c_string.h"

ExtensionPoint<int()> html_line_length;

namespace {

std::string html_escaped(std::string_view s, int flags, int linelength) {
  static constexpr std::string_view script_specials = "';.?/\\[]{}()+*|$";
  bool break_runs = flags == HTML_BREAK_LINES && linelength > 0;
  int run = 0;
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    if ((flags & HTML_ESCAPE_SCRIPT) && script_specials.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if ((flags & HTML_BREAK_LINES) && c == '\n') {
      out += "<br>";
    } else if ((flags & HTML_HARD_BLANKS) && c == ' ') {
      out += "&nbsp;";
    } else {
      out += c;
    }
    if (break_runs) {
      run = (c == ' ') ? 1 : run + 1;
      if (run >= linelength) {
        out += "<br>";
        run = 0;
      }
    }
  }
  return out;
}

}  // namespace

char* string_to_html(const char* s, int flags) {
  if (s == nullptr) return nullptr;
  return heap_copy(html_escaped(s, flags, html_line_length.ask(0)));
}

std::string html_text(std::string_view text, int flags) {
  return html_escaped(text.substr(0, text.find('\0')), flags, html_line_length.ask(0));
}

char* path_to_url(const char* path) {
  if (path == nullptr) return nullptr;
  std::string out = "<a href=\"/\">/</a>";
  std::string cumulative = "/";
  for (std::string_view segment : nonempty_pieces(path, '/')) {
    cumulative.append(segment).append("/");
    std::string text = html_escaped(segment, 0, 0) + "/";
    out += "<a href=\"" + html_escaped(cumulative, 0, 0) + "\">" + text + "</a>";
  }
  return heap_copy(out);
}
