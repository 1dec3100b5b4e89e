// Feeds arbitrary bytes to the URL-command parser, the prefix writer and the extraction. A parse
// leaves no whole command at the front of the text; a written prefix stays within its bound,
// holds no byte that could end a host name or a head line, and reads back as the same commands
// when nothing had to be encoded. The input's lines also make a request (target, Host line,
// Referer) and a server's Location: after extraction no command is left in front of the host,
// and neither the Referer nor the rewritten Location can hold a line break or a NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/url_commands.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const url_command_t& a, const url_command_t& b) {
  return a.name == b.name && a.options == b.options;
}

bool host_safe(std::string_view text) {
  for (char c : text) {
    if (c <= ' ' || c >= 0x7F || std::string_view("/?#@:\\.").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

bool line_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void check_prefix(const std::string& text) {
  std::string rest = text;
  UrlCommandList list = url_command_parse(rest);
  require(url_command_element_length(rest) == 0);
  require(list.empty() == (rest == text));
  std::string created = url_command_create(list);
  require(created.size() <= URL_COMMAND_TEXT_MAX);
  // Each element is the mark, a host-safe body and its dot.
  for (size_t at = 0; at < created.size();) {
    size_t length = url_command_element_length(std::string_view(created).substr(at));
    require(length > 0);
    require(host_safe(std::string_view(created).substr(at + 4, length - 5)));
    at += length;
  }
  if (created.find('%') == std::string::npos) {
    std::string again = created + "h";
    UrlCommandList read = url_command_parse(again);
    require(again == "h");
    require(read.size() <= list.size());
    for (size_t i = 0; i < read.size(); ++i) require(same(read[i], list[i]));
    require(created.empty() || !read.empty());
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (lines.size() < 4) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  lines.resize(4);
  return lines;
}

// POST, so that no redirect is wanted and the connection needs no client.
void check_extraction(const std::string& text) {
  std::vector<std::string> line = lines_of(text);
  std::string head = "POST " + line[0] + " HTTP/1.0\r\n";
  if (!line[1].empty()) head += "Host: " + line[1] + "\r\n";
  if (!line[2].empty()) head += "Referer: " + line[2] + "\r\n";
  head += "\r\n";
  HEADER* h = http_header_parse_request(head);
  if (h == nullptr) return;
  CONNECTION_T* c = connection_new();
  c->header.reset(h);
  url_command_extract(c);
  require(url_command_element_length(h->host) == 0);
  require(url_command_element_length(h->host_header) == 0);
  require(line_safe(h->referer));
  if (!line[3].empty() && line_safe(line[3])) {
    std::string location = url_command_add(c, line[3]);
    require(line_safe(location));
    require(location.size() <= URL_COMMAND_TEXT_MAX);
  }
  connection_free(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check_prefix(text);
  check_extraction(text);
  return 0;
}
