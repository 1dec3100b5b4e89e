#include "metrics_parser.h"

#include <cctype>
#include <sstream>

namespace qvtest {
namespace {

bool name_char(char ch, bool first) {
  return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_' || ch == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(ch)));
}

std::size_t read_name(const std::string& line, std::size_t at) {
  std::size_t end = at;
  while (end < line.size() && name_char(line[end], end == at)) ++end;
  return end;
}

}  // namespace

Exposition metrics_parse(const std::string& text) {
  Exposition out;
  std::istringstream in(text);
  std::string line, help_for, family;
  auto fail = [&](const std::string& why) {
    if (out.fault.empty()) out.fault = why + ": " + line;
  };
  if (!text.empty() && text.back() != '\n') out.fault = "no final line feed";
  while (std::getline(in, line) && out.fault.empty()) {
    if (line.rfind("# HELP ", 0) == 0) {
      std::size_t end = read_name(line, 7);
      if (end == 7 || end >= line.size() || line[end] != ' ') fail("bad HELP");
      help_for = line.substr(7, end - 7);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::size_t end = read_name(line, 7);
      const std::string name = line.substr(7, end - 7);
      const std::string type = end < line.size() ? line.substr(end + 1) : "";
      if (name != help_for) fail("TYPE without its HELP");
      if (out.types.count(name)) fail("family announced twice");
      if (type != "counter" && type != "gauge") fail("unknown type");
      out.types[name] = type;
      family = name;
      continue;
    }
    if (line.empty() || line[0] == '#') {
      fail("stray line");
      continue;
    }
    std::size_t at = read_name(line, 0);
    const std::string name = line.substr(0, at);
    if (name.empty() || name != family) fail("sample outside its family");
    if (out.types[family] == "counter" &&
        (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0))
      fail("counter without _total");
    std::string key = name;
    if (at < line.size() && line[at] == '{') {
      key += '{';
      ++at;
      while (at < line.size() && line[at] != '}') {
        std::size_t end = read_name(line, at);
        if (end == at || end + 1 >= line.size() || line[end] != '=' || line[end + 1] != '"') {
          fail("bad label");
          break;
        }
        key += line.substr(at, end - at) + "=";
        at = end + 2;
        while (at < line.size() && line[at] != '"') {
          if (line[at] == '\\') {
            char next = at + 1 < line.size() ? line[at + 1] : '\0';
            if (next == '\\' || next == '"')
              key += next;
            else if (next == 'n')
              key += '\n';
            else
              fail("bad escape");
            at += 2;
          } else {
            key += line[at++];
          }
        }
        if (at >= line.size()) {
          fail("label value not closed");
          break;
        }
        ++at;
        if (at < line.size() && line[at] == ',') {
          key += ',';
          ++at;
        }
      }
      if (at >= line.size()) break;
      ++at;
      key += '}';
    }
    if (at >= line.size() || line[at] != ' ') {
      fail("no value");
      continue;
    }
    const std::string value = line.substr(at + 1);
    std::size_t used = 0;
    double number = 0;
    try {
      number = std::stod(value, &used);
    } catch (...) {
      used = 0;
    }
    if (used == 0 || used != value.size()) fail("bad value");
    if (out.samples.count(key)) fail("sample twice");
    out.samples[key] = number;
  }
  return out;
}

}  // namespace qvtest
