// What the section editor's pages share with the fields' own rows (Field, FieldVector and Item
// members in field_form.cc): reading a form parameter and escaping what a page shows. No state
// and no locks; the callers hold their section's lock while they render its fields.
#pragma once

#include <string>
#include <string_view>

#include "base/html_escape.h"

class CGIMap;

// The parameter `name`, or an empty text when the form has none.
std::string form_value(const CGIMap& parameters, const std::string& name);
// Text inside a single-quoted script string within a double-quoted attribute (help texts):
// quotes and the pattern characters are backslash-escaped, a line break becomes the script's
// "\n" (the tool tip shows text, never markup).
std::string script_text(std::string_view text);
// The attributes that show `help` under `label` in the frame's tool tip (the element "ToolTip"
// and its script EnterContent(id, title, text)) while the pointer is over an element.
std::string help_attributes(std::string_view label, std::string_view help);
// "config?section=...&amp;subsection=..." with every name url-encoded; `query` is appended
// as it is (already escaped, starting with "&amp;").
std::string config_link(const std::string& section, const std::string& subsection,
                        const std::string& query);
