#include "config/field_form.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

#include "base/cgimap.h"
#include "base/filebuf.h"
#include "config/section.h"
#include "html_form.h"

namespace {

StringSelectVector abc() {
  StringSelectVector options;
  for (const char* v : {"a", "b", "c"})
    options.emplace_back(v, std::string("Letter ") + v, "", false);
  return options;
}

Field make_field(int type, const std::string& default_text, bool optional = false) {
  if (Field::is_selection(type)) return Field(true, "f", "Label", "", abc(), type, optional);
  return Field(true, "f", "Label", "", default_text, type, optional);
}

// `field` as a configuration file holding `text` (active or not, for an optional field) loads it.
void load(Field& field, const std::string& text, bool active = true) {
  pugi::xml_document doc;
  pugi::xml_node value =
      doc.append_child("quorvelin").append_child("t").append_child("e").append_child("f");
  value.text().set(text.c_str());
  if (field.optional) value.append_attribute("active").set_value(active ? "true" : "false");
  XmlElement cursor(&doc, "t", "e");
  ASSERT_TRUE(field.load_checked(cursor)) << text;
}

std::string dialog_of(const Field& field, int n) {
  Filebuf page;
  bool odd = false;
  field.dialog_display(&page, n, odd);
  return std::string(page.view());
}

std::string display_of(const Field& field) {
  Filebuf page;
  bool odd = false;
  field.display(&page, odd);
  return std::string(page.view());
}

std::vector<std::string> selected_values(const StringSelectVector& options) {
  std::vector<std::string> out;
  for (const auto& o : options)
    if (o.selected) out.push_back(o.value);
  return out;
}

// A value loaded from the configuration, shown in its widget, submitted as a browser submits
// that widget and read back must come back unchanged, with the same converted value.
TEST(FieldForm, EveryTypeRoundTripsThroughItsWidgetWithoutLoss) {
  struct Case {
    int type;
    const char* default_text;
    std::string text;
  } cases[] = {
      {Field::INT, "5", "42"},
      {Field::INT, "5", "-7"},
      {Field::INT, "5", ""},
      {Field::INT, "5", " 12"},
      {Field::UINT, "0", "4000000000"},
      {Field::BOOL, "false", "true"},
      {Field::BOOL, "true", "false"},
      {Field::DOUBLE, "0", "2.5"},
      {Field::STRING, "", "a \"quoted\" <b> & 'c' &amp;"},
      {Field::STRING, "x", ""},
      {Field::STRING, "", "  blanks at both ends  "},
      {Field::STRING, "", "h\xc3\xa9llo \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac"},
      {Field::STRING, "", "first line\nsecond line"},
      {Field::MULTILINE_STRING, "", "one\ntwo\n"},
      {Field::MULTILINE_STRING, "", "\nstarts with a line break"},
      {Field::MULTILINE_STRING, "", "</textarea><script>x</script> & &lt;"},
      {Field::MULTILINE_STRING, "", ""},
      {Field::STRING_SELECT_ONE, "", "b"},
      {Field::STRING_SELECT_MANY, "", "a,c"},
      {Field::STRING_SELECT_MANY, "", ""},
      {Field::STRING_LIST, "", "a,,b"},
      {Field::STRING_LIST, "", "x, y <z>"},
      {Field::IP_RANGE_LIST, "", "10.0.0.1, 10.0.0.5-10.0.0.9"},
      {Field::IP_RANGE_LIST, "", ""},
      {Field::PORT_RANGE_LIST, "", "80,443-445"},
      {Field::STRING_RANGE, "", "b,c"},
      {Field::INT_RANGE, "1,10", "3,7"},
      {Field::FILE_SIZE, "0", "10K"},
      {Field::LONG_FILE_SIZE, "0", "4g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " value [" + c.text + "]");
    Field original = make_field(c.type, c.default_text);
    load(original, c.text);
    const std::string html = dialog_of(original, 3);
    CGIMap submitted = qvtest::form_submission(html);
    Field back = make_field(c.type, c.default_text);
    ASSERT_NO_THROW(back.read(submitted, 3)) << html;
    EXPECT_EQ(back.text, original.text) << html;
    EXPECT_EQ(back.int_value, original.int_value);
    EXPECT_EQ(back.int_value2, original.int_value2);
    EXPECT_EQ(back.uint_value, original.uint_value);
    EXPECT_EQ(back.long_value, original.long_value);
    EXPECT_EQ(back.double_value, original.double_value);
    EXPECT_EQ(back.string_list, original.string_list);
    EXPECT_EQ(back.ip_ranges.size(), original.ip_ranges.size());
    EXPECT_EQ(back.port_ranges.size(), original.port_ranges.size());
    EXPECT_EQ(selected_values(back.options), selected_values(original.options));
  }
}

TEST(FieldForm, AnOptionalFieldKeepsItsTextWhenItsBoxIsUnticked) {
  Field original = make_field(Field::STRING, "", true);
  load(original, "kept <value>", false);
  CGIMap submitted = qvtest::form_submission(dialog_of(original, 0));
  EXPECT_EQ(submitted.count("F0_active"), 0u);

  Field back = make_field(Field::STRING, "", true);
  back.text = "kept <value>";
  back.active = true;
  submitted["F0"] = "typed but not in force";
  back.read(submitted, 0);
  EXPECT_FALSE(back.active);
  EXPECT_EQ(back.text, "kept <value>");

  submitted["F0_active"] = "on";
  back.read(submitted, 0);
  EXPECT_TRUE(back.active);
  EXPECT_EQ(back.text, "typed but not in force");
}

TEST(FieldForm, NoTickedOptionLeavesAnEmptyMultipleSelection) {
  Field field = make_field(Field::STRING_SELECT_MANY, "");
  load(field, "a,b");
  field.read(CGIMap{}, 0);
  EXPECT_EQ(field.text, "");
  EXPECT_TRUE(field.string_list.empty());
  EXPECT_EQ(field.int_value, 0);
  EXPECT_TRUE(selected_values(field.options).empty());
}

// A value that does not convert is refused with the message of the field's nature.
TEST(FieldForm, ValuesThatDoNotConvertAreRefusedNamingTheField) {
  struct Case {
    int type;
    const char* default_text;
    CGIMap form;
    const char* message;
  } cases[] = {
      {Field::INT, "0", {{"F0", "4x"}}, "Label must be an integer"},
      {Field::UINT, "0", {{"F0", "seven"}}, "Label must be a positive integer"},
      {Field::DOUBLE, "0", {{"F0", "2,5"}}, "Label must be a floating point number"},
      {Field::BOOL, "true", {}, "Label must be true or false"},
      {Field::FILE_SIZE,
       "0",
       {{"F0", "1.5M"}},
       "Label must be a file size (for example 120, 10K, 1M)"},
      {Field::LONG_FILE_SIZE,
       "0",
       {{"F0", "lots"}},
       "Label must be a file size (for example 120, 10K, 1M)"},
      {Field::IP_RANGE_LIST, "", {{"F0", "1.2.3"}}, "Label must be an IP range list (see manual)"},
      {Field::PORT_RANGE_LIST, "", {{"F0", "0"}}, "Label must be a port range list (see manual)"},
      {Field::INT_RANGE,
       "1,10",
       {{"F0", "0"}, {"F0_2", "5"}},
       "Label must be a couple of integers between 1 and 10 inclusive"},
      {Field::INT_RANGE,
       "1,10",
       {{"F0", "2"}, {"F0_2", "x"}},
       "Label must be a couple of integers between 1 and 10 inclusive"},
      {Field::STRING_RANGE,
       "",
       {{"F0", "a"}, {"F0_2", "z"}},
       "Label must be a couple of strings among these values : a,b,c"},
      {Field::STRING_SELECT_ONE,
       "",
       {{"F0", "z"}},
       "Label must be a string among these values : a,b,c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FieldVector fields;
    fields.push_back(make_field(c.type, c.default_text));
    StringList errors = fields.read(c.form);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), c.message);
  }
}

TEST(FieldForm, ARowShowsTheTextEscapedWithItsLineBreaks) {
  Field field = make_field(Field::MULTILINE_STRING, "");
  load(field, "<b>&\nnext");
  EXPECT_EQ(display_of(field),
            "<tr class=\"entryfieldeven\"><td width=\"20%\">Label</td><td>&lt;b&gt;&amp;<br>next"
            "</td></tr>\n");
  Field empty = make_field(Field::STRING, "");
  EXPECT_EQ(display_of(empty), "");
  Field inactive = make_field(Field::STRING, "", true);
  load(inactive, "set", false);
  EXPECT_EQ(display_of(inactive), "");
}

// A password field never reaches the page, neither in the row nor in the form; the form left as
// it came keeps the stored value, a typed one replaces it, and only the tick box empties it.
TEST(FieldForm, ASecretIsNeverShownAndKeptUnlessRetyped) {
  struct Case {
    const char* name;
    CGIMap changes;
    std::string expected;
  } cases[] = {
      {"untouched", {}, "s3cr<et>"},
      {"retyped", {{"F3", "new one"}}, "new one"},
      {"cleared", {{"F3_clear", "on"}}, ""},
      {"retyped wins over clear", {{"F3", "other"}, {"F3_clear", "on"}}, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Field stored = make_field(Field::STRING, "");
    stored.secret = true;
    load(stored, "s3cr<et>");
    const std::string html = dialog_of(stored, 3);
    EXPECT_EQ(html.find("s3cr"), std::string::npos) << html;
    EXPECT_NE(html.find("type=\"password\""), std::string::npos) << html;
    EXPECT_EQ(display_of(stored).find("s3cr"), std::string::npos);
    EXPECT_NE(display_of(stored).find("(set)"), std::string::npos);
    CGIMap submitted = qvtest::form_submission(html);
    for (const auto& [name, value] : c.changes) submitted[name] = value;
    Field edited = stored;  // the editor reads the form into a copy of the stored item
    ASSERT_NO_THROW(edited.read(submitted, 3));
    EXPECT_EQ(edited.text, c.expected);
  }
  Field unset = make_field(Field::STRING, "");
  unset.secret = true;
  const std::string html = dialog_of(unset, 0);
  EXPECT_EQ(html.find("_clear"), std::string::npos) << html;  // nothing to clear
  EXPECT_EQ(display_of(unset), "");
}

TEST(FieldForm, HelpTextsCannotLeaveTheirScriptString) {
  Field field(true, "f", "It's <label>", "don't \"quote\"\nline two", "", Field::STRING, false);
  const std::string html = dialog_of(field, 0);
  EXPECT_NE(html.find("EnterContent('ToolTip', 'It\\'s &lt;label&gt;', 'don\\'t "
                      "&quot;quote&quot;\\nline two')"),
            std::string::npos)
      << html;
}

}  // namespace
