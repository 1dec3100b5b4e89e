#include "config/section_editor.h"

#include <iterator>

#include "base/cgimap.h"
#include "base/filebuf.h"
#include "base/regexp.h"
#include "config/field_form.h"
#include "config/section.h"
#include "core/log.h"
#include "core/options.h"

namespace {

constexpr const char* kNoEntry = "Entry ID doesn't exist";

StringList single(const std::string& message) {
  StringList list;
  list.push_back(message);
  return list;
}

std::string hidden(const char* name, const std::string& value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html_text(value) +
         "\">\n";
}

// The messages as the row of a table of `columns` columns.
std::string error_rows(const StringList& errors, int columns = 2) {
  if (errors.empty()) return "";
  std::string rows = "<tr><td";
  if (columns > 1) rows += " colspan=\"" + std::to_string(columns) + "\"";
  rows += " style=\"color: rgb(102, 0, 0);\"><ul>\n";
  for (const std::string& e : errors) rows += "<li>" + html_text(e) + "</li>\n";
  return rows + "</ul></td></tr>\n";
}

std::string message_table(const StringList& errors) {
  return "<table class=\"entryeditdialog\" cellspacing=\"0\" cellpadding=\"0\">\n" +
         error_rows(errors, 1) + "</table>\n";
}

const char* const kEditTable =
    "<table class=\"entryeditdialog\" cellspacing=\"0\" cellpadding=\"0\">\n"
    "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n";
const char* const kSubmitRow =
    "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\">"
    "<input type=\"submit\" value=\"Submit\"></td></tr>\n";

// An item id as a form gives it: -1 when there is none; a text that is no number names no item
// (ids are never negative), rather than reading as 0, which is a real item's id.
int item_id(const std::string& text) {
  if (text.empty()) return -1;
  try {
    return string_to_int(text);
  } catch (const ConfigError&) {
    return -2;
  }
}

std::list<Item>::iterator find_item(Subsection& sub, int id) {
  for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
    if (it->id == id) return it;
  return sub.items.end();
}

// The form's values for `fields`, and the refusal of a rule that converts but cannot work.
StringList read_checked(Section& section, const Subsection& sub, FieldVector& fields,
                        const CGIMap& parameters) {
  StringList errors = fields.read(parameters);
  if (errors.empty()) {
    std::string why = section.item_refusal(sub, fields);
    if (!why.empty()) errors.push_back(why);
  }
  return errors;
}

// One action on the items of `sub`; `changed` tells whether anything was changed.
StringList item_action(Section& section, Subsection& sub, const CGIMap& parameters,
                       const std::string& action, bool& changed) REQUIRES(section) {
  if (action == "add") {
    Item item(sub, nullptr);
    StringList errors = read_checked(section, sub, item.fields, parameters);
    if (!errors.empty()) return errors;
    sub.items.push_back(std::move(item));
    changed = true;
    return {};
  }
  auto it = find_item(sub, item_id(form_value(parameters, "id")));
  if (it == sub.items.end()) return single(kNoEntry);
  const bool first = it == sub.items.begin();
  const bool last = std::next(it) == sub.items.end();
  const std::string direction = form_value(parameters, "direction");
  if (action == "delete") {
    sub.items.erase(it);
  } else if (action == "edit") {
    FieldVector copy = it->fields;
    StringList errors = read_checked(section, sub, copy, parameters);
    if (!errors.empty()) return errors;
    it->fields = std::move(copy);
  } else if (action == "clone") {
    sub.items.insert(it, *it);  // the copy takes a new id
  } else if (action == "shift" && direction == "up" && !first) {
    std::iter_swap(std::prev(it), it);  // both entries keep their ids
  } else if (action == "shift" && direction == "down" && !last) {
    std::iter_swap(it, std::next(it));
  } else if (action == "shift" && direction == "top" && !first) {
    sub.items.push_front(*it);
    sub.items.erase(it);
  } else if (action == "shift" && direction == "bottom" && !last) {
    sub.items.push_back(*it);
    sub.items.erase(it);
  } else {
    return {};  // an unknown action or a move past either end: nothing to do
  }
  changed = true;
  return {};
}

StringList section_action(Section& section, const CGIMap& parameters, const std::string& action,
                          bool& changed) REQUIRES(section) {
  if (action == "global") {
    FieldVector copy = section.global_fields;
    StringList errors = copy.read(parameters);
    if (!errors.empty()) return errors;
    // Element by element: the field objects stay where the section's readers point.
    for (size_t i = 0; i < copy.size(); ++i) section.global_fields[i] = copy[i];
    changed = true;
    return {};
  }
  const std::string sub_name = form_value(parameters, "subsection");
  Subsection* sub = section.subsection_get(sub_name);
  if (sub == nullptr) {
    if (action == "add") return single("There is no kind of entry called " + sub_name);
    return single(kNoEntry);
  }
  if (!sub->enabled) return single("Entries of the kind " + sub_name + " are not edited here");
  return item_action(section, *sub, parameters, action, changed);
}

// A search expression, or null for an empty one (and for one that does not compile, which
// reg_compile logs): it then filters nothing.
unique_regex search_expression(const std::string& text) {
  if (text.empty()) return nullptr;
  return unique_regex(reg_compile(text.c_str(), REGEXP_ICASE));
}

bool searching(const CGIMap& parameters) {
  return !form_value(parameters, "matchname").empty() ||
         !form_value(parameters, "matchvalue").empty();
}

}  // namespace

StringList Section::interface_action(const CGIMap& parameters) {
  const std::string action = form_value(parameters, "action");
  if (action.empty()) return {};
  bool changed = false;
  StringList errors;
  {
    WriteGuard guard(*this);
    errors = section_action(*this, parameters, action, changed);
    // A refused action changed nothing, so what was derived from the items still holds.
    if (changed) update();
  }
  if (changed) applied();
  return errors;
}

void Section::interface(Filebuf* page, const CGIMap& parameters, const StringList& errors) {
  ReadGuard guard(*this);
  const std::string token_query = form_token_query(parameters);
  std::string out =
      "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
      "<tr><td align=\"center\"><table class=\"sectiondesc\"><tr class=\"listhead1\">"
      "<td align=\"center\">" +
      html_text(name) + " section</td></tr><tr><td>" + html_text(desc) +
      "</td></tr></table></td></tr>\n<tr><td><br></td></tr>\n";
  const bool global_form = !global_fields.empty() && !searching(parameters);
  if (global_form) {
    // A refused global form comes back as it was submitted, beside its messages.
    FieldVector shown = global_fields;
    if (!errors.empty() && form_value(parameters, "action") == "global") shown.read(parameters);
    out += "<tr><td align=\"center\"><form action=\"config\" method=\"POST\">" +
           form_token_field(parameters) + "\n" + hidden("section", name) +
           hidden("action", "global") + kEditTable + error_rows(errors);
    page->Add(out);
    shown.dialog_display(page);
    out = std::string(kSubmitRow) + "</table></form></td></tr>\n<tr><td><br></td></tr>\n";
  } else if (!errors.empty()) {
    out += "<tr><td align=\"center\">" + message_table(errors) + "</td></tr>\n";
  }
  page->Add(out);

  unique_regex name_expr = search_expression(form_value(parameters, "matchname"));
  unique_regex value_expr = search_expression(form_value(parameters, "matchvalue"));
  for (const Subsection& sub : subsections) {
    if (!sub.enabled) continue;
    page->Add(
        "<tr><td align=\"center\"><table class=\"subsectionheader\">\n"
        "<tr class=\"listhead\"><td align=\"center\" " +
        help_attributes(sub.comment, sub.desc) + "><b>" + html_text(sub.comment) +
        "</b></td></tr>\n<tr><td align=\"center\"><a href=\"" +
        config_link(name, sub.name, "&amp;dialog=show" + token_query) +
        "\">Add</a></td></tr>\n</table>\n");
    for (const Item& item : sub.items) {
      if (!item.match(name_expr.get(), value_expr.get())) continue;
      page->Add("<table class=\"entrydialog\" cellspacing=\"0\" cellpadding=\"0\">\n");
      item.display(page, true, parameters);
      page->Add("</table>\n");
    }
    page->Add("</td></tr>\n");
  }
  page->Add("</table>\n");
}

void Section::interface_dialog(Filebuf* page, const CGIMap& parameters, const StringList& errors) {
  ReadGuard guard(*this);
  const std::string sub_name = form_value(parameters, "subsection");
  Subsection* sub = subsection_get(sub_name);
  if (sub == nullptr) {
    page->Add(message_table(
        single("There is no kind of entry called " + sub_name + " in section " + name)));
    return;
  }
  if (!sub->enabled) {
    page->Add(message_table(single("Entries of the kind " + sub_name + " are not edited here")));
    return;
  }
  const std::string id_text = form_value(parameters, "id");
  const Item* item = nullptr;
  if (!id_text.empty()) {
    auto it = find_item(*sub, item_id(id_text));
    if (it == sub->items.end()) {
      putlog(LOG_ERROR | LOG_REQUEST, "interface: Bad Request");
      page->Add(message_table(single(kNoEntry)));
      return;
    }
    item = &*it;
  }
  FieldVector shown = item != nullptr ? item->fields : sub->fields;
  const std::string action = form_value(parameters, "action");
  if (!errors.empty() && (action == "add" || action == "edit")) shown.read(parameters);
  std::string out = "<form action=\"config\" method=\"POST\">" + form_token_field(parameters) +
                    "\n" + hidden("section", name) + hidden("subsection", sub->name);
  if (item == nullptr)
    out += hidden("action", "add");
  else
    out += hidden("action", "edit") + hidden("id", std::to_string(item->id));
  out += kEditTable + error_rows(errors);
  page->Add(out);
  shown.dialog_display(page);
  page->Add(std::string(kSubmitRow) + "</table></form>\n");
}

void section_editor_page(Filebuf* page, const CGIMap& parameters) {
  const std::string section_name = form_value(parameters, "section");
  auto found = Section::map.find(section_name);
  Section* current = found == Section::map.end() ? nullptr : found->second;

  std::string out =
      "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr>\n"
      "<td align=\"left\"><form action=\"config\" method=\"POST\">" +
      form_token_field(parameters) +
      "\n<table class=\"dialog\" width=\"100%\">\n"
      "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Select a Section to "
      "Configure</td></tr>\n<tr><td align=\"center\"><select name=\"section\">\n"
      "<option value=\"\">Select a section</option>\n";
  for (const auto& [name, section] : Section::map)
    out += "<option value=\"" + html_text(name) + "\"" + (section == current ? " selected" : "") +
           ">" + html_text(section->comment_get()) + "</option>\n";
  out +=
      "</select></td><td><input type=\"submit\" value=\"Select\"></td></tr>\n</table></form></td>\n"
      "<td align=\"right\"><form action=\"config\" method=\"POST\">" +
      form_token_field(parameters) + "\n";
  if (current != nullptr) out += hidden("section", section_name);
  out +=
      "<table class=\"dialog\" width=\"100%\">\n"
      "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Search entries</td></tr>\n"
      "<tr><td>Option: <input type=\"text\" name=\"matchname\" value=\"" +
      html_text(form_value(parameters, "matchname")) +
      "\" size=\"20\"> Value: <input type=\"text\" name=\"matchvalue\" value=\"" +
      html_text(form_value(parameters, "matchvalue")) +
      "\" size=\"20\"></td><td><input type=\"submit\" value=\"Submit\"></td></tr>\n"
      "</table></form></td></tr>\n"
      "<tr><td colspan=\"2\"><br></td></tr><tr><td align=\"center\" colspan=\"2\">\n";
  page->Add(out);

  if (!section_name.empty() && current == nullptr) {
    page->Add(message_table(single("There is no section called " + section_name)));
  } else if (current != nullptr && !form_value(parameters, "dialog").empty()) {
    current->interface_dialog(page, parameters, {});
  } else if (current != nullptr) {
    StringList errors = current->interface_action(parameters);
    const std::string action = form_value(parameters, "action");
    // A refused form comes back in its dialog; other refusals are told above the section.
    if (!errors.empty() && (action == "add" || action == "edit"))
      current->interface_dialog(page, parameters, errors);
    else
      current->interface(page, parameters, errors);
  } else if (searching(parameters)) {
    for (const auto& entry : Section::map) entry.second->interface(page, parameters, {});
  }
  page->Add("</td></tr></table>\n");
}
