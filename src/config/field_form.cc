#include "config/field_form.h"

#include <strings.h>

#include "base/c_string.h"
#include "base/cgimap.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "base/url_coding.h"
#include "config/section.h"

namespace {

std::string url_encoded(const std::string& text) {
  unique_cstr out(url_encode(text.c_str(), static_cast<unsigned>(text.size())));
  return out ? std::string(out.get()) : std::string();
}

// Browsers send every line break of a text box as CR LF; the configuration keeps bare line
// feeds (its XML parser makes them so), so a value read back equals the one shown.
std::string with_line_feeds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// A text box. The parser drops one line feed right after the opening tag, so one is written
// there: a value that itself starts with a line break keeps it.
std::string textarea(const std::string& name, const std::string& text) {
  return "<textarea name=\"" + name + "\" cols=\"80\" rows=\"8\" wrap=\"soft\">\n" +
         html_text(text) + "</textarea>";
}

std::string text_input(const std::string& name, std::string_view value, int width) {
  return "<input type=\"text\" name=\"" + name + "\" value=\"" + html_text(value) + "\" size=\"" +
         std::to_string(width > 0 ? width : 20) + "\">";
}

// A password box that never carries the stored value to the browser: left empty it keeps the
// value, and the tick box beside it is the only way to empty a value that is set.
std::string password_input(const std::string& name, bool is_set, int width) {
  std::string out = "<input type=\"password\" name=\"" + name + "\" value=\"\" size=\"" +
                    std::to_string(width > 0 ? width : 20) + "\" autocomplete=\"new-password\"";
  if (!is_set) return out + ">";
  return out + " placeholder=\"unchanged\"> <label><input type=\"checkbox\" name=\"" + name +
         "_clear\">clear</label>";
}

// The types whose widget is a one-line box; only these take a password box.
bool password_box(const Field& field) {
  switch (field.type) {
    case Field::BOOL:
    case Field::STRING_SELECT_ONE:
    case Field::STRING_SELECT_MANY:
    case Field::STRING_RANGE:
    case Field::INT_RANGE:
    case Field::MULTILINE_STRING:
      return false;
    default:
      return field.secret;
  }
}

const char* checked(bool on) {
  return on ? " checked" : "";
}

std::string option_list(const StringSelectVector& options, int selected) {
  std::string out;
  for (size_t i = 0; i < options.size(); ++i)
    out += "<option value=\"" + html_text(options[i].value) + "\"" +
           (static_cast<int>(i) == selected ? " selected" : "") + ">" +
           html_text(options[i].label) + "</option>\n";
  return out;
}

bool offers(const StringSelectVector& options, const std::string& value) {
  for (const StringSelect& option : options)
    if (option.value == value) return true;
  return false;
}

}  // namespace

std::string form_value(const CGIMap& parameters, const std::string& name) {
  auto it = parameters.find(name);
  return it == parameters.end() ? std::string() : it->second;
}

std::string script_text(std::string_view text) {
  // The tool tip shows its text as text, so a line break goes in as the script's own escape.
  std::string out;
  for (char c : html_text(text, HTML_ESCAPE_SCRIPT)) {
    if (c == '\n')
      out += "\\n";
    else if (c != '\r')
      out += c;
  }
  return out;
}

std::string help_attributes(std::string_view label, std::string_view help) {
  return "onmouseover=\"EnterContent('ToolTip', '" + script_text(label) + "', '" +
         script_text(help) + "'); Activate();\" onmouseout=\"deActivate();\"";
}

std::string config_link(const std::string& section, const std::string& subsection,
                        const std::string& query) {
  std::string link = "config?section=" + html_text(url_encoded(section));
  if (!subsection.empty()) link += "&amp;subsection=" + html_text(url_encoded(subsection));
  return link + query;
}

// ----------------------------------------------------------------- Field --

void Field::display(Filebuf* page, bool& odd) const {
  if (!enabled || (optional ? !active : text.empty())) return;
  page->Add(
      std::string("<tr class=\"") + (odd ? "entryfieldodd" : "entryfieldeven") +
      "\"><td width=\"20%\">" + html_text(comment) + "</td><td>" +
      (secret ? std::string(text.empty() ? "" : "(set)") : html_text(text, HTML_BREAK_LINES)) +
      "</td></tr>\n");
  odd = !odd;
}

void Field::dialog_display(Filebuf* page, int n, bool& odd) const {
  if (!enabled) return;
  const std::string f = "F" + std::to_string(n);
  std::string row = std::string("<tr class=\"") + (odd ? "entryfieldodd" : "entryfieldeven") +
                    "\"><td width=\"20%\" " + help_attributes(comment, desc) +
                    " valign=\"top\" align=\"left\">" + html_text(comment) + "</td><td>";
  odd = !odd;
  if (optional)
    row += "<input type=\"checkbox\" name=\"" + f + "_active\"" + checked(active) +
           ">active &nbsp;&nbsp;&nbsp;";
  switch (type) {
    case BOOL: {
      bool yes = strcasecmp(text.c_str(), "true") == 0;
      row += "Yes: <input type=\"radio\" name=\"" + f + "\" value=\"true\"" + checked(yes) +
             "> No: <input type=\"radio\" name=\"" + f + "\" value=\"false\"" + checked(!yes) +
             "> ";
      break;
    }
    case STRING_SELECT_ONE:
      for (const StringSelect& option : options)
        row += "<span " + help_attributes(option.label, option.desc) + ">" +
               html_text(option.label) + ": </span><input type=\"radio\" name=\"" + f +
               "\" value=\"" + html_text(option.value) + "\"" + checked(option.selected) + "> ";
      break;
    case STRING_SELECT_MANY:
      row += "<table class=\"checklist\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n";
      for (const StringSelect& option : options)
        row += "<tr><td " + help_attributes(option.label, option.desc) +
               " valign=\"top\" align=\"left\">" + html_text(option.label) +
               "</td><td><input type=\"checkbox\" name=\"" + f + "_" + html_text(option.value) +
               "\"" + checked(option.selected) + "></td></tr>\n";
      row += "</table>";
      break;
    case STRING_RANGE:
      row += "<select name=\"" + f + "\">" + option_list(options, int_value) +
             "</select>&nbsp;to <select name=\"" + f + "_2\">" + option_list(options2, int_value2) +
             "</select>";
      break;
    case INT_RANGE: {
      // Shown from the text, so that a refused pair comes back as it was typed.
      size_t comma = text.find(',');
      std::string first = text.substr(0, comma);
      std::string second = comma == std::string::npos ? "" : text.substr(comma + 1);
      row += text_input(f, first, width) + " to " + text_input(f + "_2", second, width);
      break;
    }
    case MULTILINE_STRING:
      row += textarea(f, text);
      break;
    default:
      if (password_box(*this)) {
        row += password_input(f, !text.empty(), width);
        break;
      }
      // A one-line box would drop a line break of the value; such a value gets a text box.
      row += has_line_break(text) ? textarea(f, text) : text_input(f, text, width);
      break;
  }
  row += "</td></tr>\n";
  page->Add(row);
}

void Field::read(const CGIMap& parameters, int n) {
  if (!enabled) return;
  const std::string f = "F" + std::to_string(n);
  if (optional) {
    active = form_value(parameters, f + "_active") == "on";
    if (!active) return;
  }
  const std::string value = with_line_feeds(form_value(parameters, f));
  if (password_box(*this)) {
    if (!value.empty())
      text = value;
    else if (form_value(parameters, f + "_clear") == "on")
      text.clear();
    if (!convert()) throw ConfigError{};
    return;
  }
  switch (type) {
    case STRING_SELECT_MANY:
      text.clear();
      for (const StringSelect& option : options) {
        if (form_value(parameters, f + "_" + option.value) != "on") continue;
        if (!text.empty()) text += ",";
        text += option.value;
      }
      break;
    case STRING_RANGE:
    case INT_RANGE:
      text = value + "," + with_line_feeds(form_value(parameters, f + "_2"));
      break;
    case STRING_SELECT_ONE:
      // A keyword the form cannot offer is a forged or stale form, not a choice.
      text = value;
      if (!value.empty() && !offers(options, value)) throw ConfigError{};
      break;
    case MULTILINE_STRING:
      string_list.clear();
      text = value;
      break;
    default:
      text = value;
      break;
  }
  if (!convert()) throw ConfigError{};
}

// ----------------------------------------------------------- FieldVector --

void FieldVector::display(Filebuf* page) const {
  bool odd = false;
  for (const Field& field : *this) field.display(page, odd);
}

void FieldVector::dialog_display(Filebuf* page) const {
  bool odd = false;
  for (size_t n = 0; n < size(); ++n) (*this)[n].dialog_display(page, static_cast<int>(n), odd);
}

StringList FieldVector::read(const CGIMap& parameters) {
  StringList errors;
  for (size_t n = 0; n < size(); ++n) {
    Field& field = (*this)[n];
    try {
      field.read(parameters, static_cast<int>(n));
    } catch (const ConfigError&) {
      errors.push_back(field.comment + " must be " + field.nature());
    }
  }
  return errors;
}

// ------------------------------------------------------------------ Item --

void Item::display(Filebuf* page, bool movable, const CGIMap& parameters) const {
  const std::string token = form_token_query(parameters);
  const std::string self = "&amp;id=" + std::to_string(id) + token;
  auto link = [&](const char* query, const char* label) {
    return "<a href=\"" + config_link(section, subsection, query + self) + "\">" + label + "</a>";
  };
  page->Add("<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
  fields.display(page);
  std::string foot =
      "<tr><td colspan=\"2\" align=\"center\"><table cellspacing=\"0\" cellpadding=\"0\" "
      "border=\"0\" width=\"100%\">\n<tr class=\"entrydialogfoot\"><td>" +
      link("&amp;dialog=show", "Edit") + " " + link("&amp;action=delete", "Delete") + " " +
      link("&amp;action=clone", "Clone") + "</td>";
  if (movable)
    foot += "<td>" + link("&amp;action=shift&amp;direction=up", "Up") + " " +
            link("&amp;action=shift&amp;direction=down", "Down") + "</td><td>" +
            link("&amp;action=shift&amp;direction=top", "Top") + " " +
            link("&amp;action=shift&amp;direction=bottom", "Bottom") + "</td>";
  foot += "</tr>\n</table></td></tr>\n";
  page->Add(foot);
}

StringList Item::read(const CGIMap& parameters) {
  return fields.read(parameters);
}
