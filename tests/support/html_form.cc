#include "html_form.h"

#include <regex>

namespace qvtest {

namespace {

std::string attribute(const std::string& tag, const std::string& name) {
  std::smatch m;
  std::regex re("\\s" + name + "=\"([^\"]*)\"");
  return std::regex_search(tag, m, re) ? html_unescaped(m[1]) : std::string();
}

bool has_flag(const std::string& tag, const std::string& flag) {
  return std::regex_search(tag, std::regex("\\s" + flag + "(\\s|>|$)"));
}

std::string without_line_breaks(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\r' || text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string html_unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&#10;", '\n'}};
    bool decoded = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
        out += c;
        i += std::char_traits<char>::length(entity);
        decoded = true;
        break;
      }
    }
    if (!decoded) out += text[i++];
  }
  return out;
}

CGIMap form_submission(const std::string& html) {
  CGIMap submitted;
  static const std::regex kControl(
      "<input\\b[^>]*>|<textarea\\b([^>]*)>([\\s\\S]*?)</textarea>|<select\\b([^>]*)>([\\s\\S]*?)"
      "</select>");
  for (std::sregex_iterator it(html.begin(), html.end(), kControl), end; it != end; ++it) {
    const std::smatch& m = *it;
    const std::string whole = m[0];
    if (whole.rfind("<input", 0) == 0) {
      const std::string type = attribute(whole, "type");
      const std::string name = attribute(whole, "name");
      if (name.empty()) continue;
      if (type == "radio") {
        if (has_flag(whole, "checked")) submitted[name] = attribute(whole, "value");
      } else if (type == "checkbox") {
        if (has_flag(whole, "checked")) {
          std::string value = attribute(whole, "value");
          submitted[name] = value.empty() ? "on" : value;
        }
      } else if (type != "submit") {
        submitted[name] = without_line_breaks(attribute(whole, "value"));
      }
    } else if (whole.rfind("<textarea", 0) == 0) {
      std::string content = html_unescaped(m[2]);
      if (!content.empty() && content[0] == '\n') content.erase(0, 1);
      submitted[attribute(m[1].str() + " ", "name")] = crlf(content);
    } else {
      const std::string name = attribute(m[3].str() + " ", "name");
      static const std::regex kOption("<option\\b([^>]*)>");
      const std::string options = m[4];
      std::string first;
      bool have_first = false;
      std::string chosen;
      bool have_chosen = false;
      for (std::sregex_iterator o(options.begin(), options.end(), kOption), oend; o != oend; ++o) {
        const std::string tag = (*o)[0];
        if (!have_first) {
          first = attribute(tag, "value");
          have_first = true;
        }
        if (!have_chosen && has_flag(tag, "selected")) {
          chosen = attribute(tag, "value");
          have_chosen = true;
        }
      }
      if (have_chosen || have_first) submitted[name] = have_chosen ? chosen : first;
    }
  }
  return submitted;
}

}  // namespace qvtest
