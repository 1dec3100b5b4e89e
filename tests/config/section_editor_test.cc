#include "config/section_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <pugixml.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/cgimap.h"
#include "base/filebuf.h"
#include "base/regexp.h"
#include "config/field_table.h"
#include "config/section.h"
#include "html_check.h"
#include "html_form.h"

namespace {

const char* const kSchema = R"(<section>
  <sample>
    <comment>Sample rules</comment>
    <desc>Rules for tests &amp; more</desc>
    <select>
      <kinds><web><comment>Web</comment></web><mail><comment>Mail</comment><value>true</value></mail></kinds>
    </select>
    <global>
      <limit n="0"><comment>Limit</comment><value>5</value><type>INT</type><desc>How many</desc></limit>
      <label n="1"><comment>Label</comment><value>x</value><type>STRING</type><optional>true</optional><desc/></label>
    </global>
    <template>
      <row>
        <name n="0"><comment>Name</comment><value/><type>STRING</type><desc>its name</desc></name>
        <count n="1"><comment>Count</comment><value>1</value><type>INT</type><desc/></count>
        <pattern n="2"><comment>Pattern</comment><value/><type>STRING</type><desc/></pattern>
        <kinds n="3"><comment>Kinds</comment><value>kinds</value><type>STRING_SELECT_MANY</type><desc/></kinds>
        <note n="4"><comment>Note</comment><value/><type>MULTILINE_STRING</type><optional>true</optional><desc/></note>
        <hidden n="5"><comment>Hidden</comment><value>7</value><type>INT</type><desc/><enabled>false</enabled></hidden>
        <ports n="6"><comment>Ports</comment><value/><type>PORT_RANGE_LIST</type><desc/></ports>
        <key n="7"><comment>Key</comment><value/><type>STRING</type><secret>true</secret><desc/></key>
      </row>
    </template>
    <subsection>
      <entry><comment>Entry</comment><template>row</template><desc>Rows, tried in order</desc></entry>
      <other><comment>Other</comment><template>row</template><desc>Not here</desc><enabled>false</enabled></other>
    </subsection>
  </sample>
  <second>
    <comment>Second section</comment>
    <desc>Another</desc>
    <global/>
    <template><row><name n="0"><comment>Name</comment><value/><type>STRING</type><desc/></name></row></template>
    <subsection><entry><comment>Entry</comment><template>row</template><desc>Rows</desc></entry></subsection>
  </second>
</section>)";

int applied_count = 0;
void count_applied() {
  ++applied_count;
}

class SampleSection : public Section {
 public:
  SampleSection() : Section("sample", 0) {}
  void update() override { ++updates; }
  // A rule whose pattern does not compile cannot work: refused as the real sections refuse it.
  std::string item_refusal(const Subsection&, const FieldVector& fields) const override {
    const Field& pattern = field_named(fields, "pattern");
    if (!pattern.text.empty() && rule_pattern(pattern.text) == nullptr)
      return "field pattern: does not compile as a regular expression";
    return "";
  }
  int updates = 0;
};

class SecondSection : public Section {
 public:
  SecondSection() : Section("second", 0) {}
  void update() override {}
};

class SectionEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sectionxml.load_string(kSchema));
    section = std::make_unique<SampleSection>();
    second = std::make_unique<SecondSection>();
    // Entries as a configuration file gives them, so every value is consistent with its text.
    pugi::xml_document doc;
    const std::string xml =
        "<quorvelin><sample><limit>5</limit><label active=\"false\">x</label>" + entry("alpha") +
        entry("beta") + entry("gamma") +
        "</sample><second><entry><name>alpha elsewhere</name></entry></second></quorvelin>";
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    section->load(&doc, 1);
    second->load(&doc, 1);
    section_applied_subscribe("sample", count_applied);
    applied_count = 0;
    section->updates = 0;
  }

  static std::string entry(const std::string& name) {
    return "<entry><name>" + name +
           "</name><count>1</count><pattern/><kinds>mail</kinds><note active=\"false\"/>"
           "<ports/><key>key-of-" +
           name + "</key></entry>";
  }

  // The test's own thread is the only one: read without the lock.
  Subsection& entries() NO_THREAD_SAFETY_ANALYSIS { return section->subsections[0]; }
  FieldVector& globals() NO_THREAD_SAFETY_ANALYSIS { return section->global_fields; }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Item& item : entries().items) out.push_back(field_named(item.fields, "name").text);
    return out;
  }
  std::vector<int> ids() {
    std::vector<int> out;
    for (const Item& item : entries().items) out.push_back(item.id);
    return out;
  }
  int id_of(size_t position) { return ids().at(position); }

  CGIMap item_form(const std::string& action, int id) {
    return {{"section", "sample"},
            {"subsection", "entry"},
            {"action", action},
            {"id", std::to_string(id)}};
  }

  static std::string page(const CGIMap& parameters) {
    Filebuf out;
    section_editor_page(&out, parameters);
    return std::string(out.view());
  }

  std::unique_ptr<SampleSection> section;
  std::unique_ptr<SecondSection> second;
};

TEST_F(SectionEditor, AGlobalFormWithOneBadFieldChangesNothingAndNamesIt) {
  const CGIMap form = {{"section", "sample"},
                       {"action", "global"},
                       {"F0", "4x"},
                       {"F1_active", "on"},
                       {"F1", "new label"}};
  StringList errors = section->interface_action(form);
  ASSERT_EQ(errors, StringList("Limit must be an integer", ','));
  EXPECT_EQ(globals()[0].text, "5");
  EXPECT_EQ(globals()[0].int_value, 5);
  EXPECT_EQ(globals()[1].text, "x");
  EXPECT_FALSE(globals()[1].active);
  EXPECT_EQ(section->updates, 0);
  EXPECT_EQ(applied_count, 0);

  // The page shows the message beside the form as it was submitted.
  const std::string html = page(form);
  EXPECT_NE(html.find("<li>Limit must be an integer</li>"), std::string::npos);
  CGIMap shown = qvtest::form_submission(html);
  EXPECT_EQ(shown["F0"], "4x");
  EXPECT_EQ(shown["F1"], "new label");
}

TEST_F(SectionEditor, AGlobalFormTakesEffectInPlace) {
  const Field* before = &globals()[0];
  StringList errors = section->interface_action(
      {{"section", "sample"}, {"action", "global"}, {"F0", "9"}, {"F1_active", "on"}, {"F1", "y"}});
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(&globals()[0], before);
  EXPECT_EQ(globals()[0].int_value, 9);
  EXPECT_EQ(globals()[1].text, "y");
  EXPECT_TRUE(globals()[1].active);
  EXPECT_EQ(section->updates, 1);
  EXPECT_EQ(applied_count, 1);
}

TEST_F(SectionEditor, AddAppendsTheFormsValuesAndEditKeepsTheId) {
  CGIMap form = {{"section", "sample"}, {"subsection", "entry"}, {"action", "add"}, {"F0", "delta"},
                 {"F1", "3"},           {"F3_web", "on"},        {"F6", "80,443"}};
  ASSERT_TRUE(section->interface_action(form).empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  const Item& added = entries().items.back();
  EXPECT_EQ(field_named(added.fields, "count").int_value, 3);
  EXPECT_EQ(field_named(added.fields, "kinds").text, "web");
  EXPECT_EQ(field_named(added.fields, "hidden").int_value, 7);  // disabled: the default
  EXPECT_EQ(section->updates, 1);

  const int id = id_of(1);
  ASSERT_TRUE(section
                  ->interface_action({{"section", "sample"},
                                      {"subsection", "entry"},
                                      {"action", "edit"},
                                      {"id", std::to_string(id)},
                                      {"F0", "BETA"},
                                      {"F1", "8"}})
                  .empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "BETA", "gamma", "delta"}));
  EXPECT_EQ(id_of(1), id);
  EXPECT_EQ(section->updates, 2);
}

TEST_F(SectionEditor, RefusedFormsLeaveTheSectionUnchanged) {
  const std::vector<int> before = ids();
  struct Case {
    CGIMap form;
    const char* message;
  } cases[] = {
      {{{"section", "sample"},
        {"subsection", "entry"},
        {"action", "add"},
        {"F0", "x"},
        {"F1", "many"}},
       "Count must be an integer"},
      {{{"section", "sample"},
        {"subsection", "entry"},
        {"action", "add"},
        {"F0", "x"},
        {"F6", "0-80"}},
       "Ports must be a port range list (see manual)"},
      {{{"section", "sample"},
        {"subsection", "entry"},
        {"action", "add"},
        {"F0", "x"},
        {"F2", "(unclosed"}},
       "field pattern: does not compile as a regular expression"},
      {{{"section", "sample"},
        {"subsection", "entry"},
        {"action", "edit"},
        {"id", std::to_string(before[0])},
        {"F0", "changed"},
        {"F2", "[a"}},
       "field pattern: does not compile as a regular expression"},
      {{{"section", "sample"},
        {"subsection", "entry"},
        {"action", "edit"},
        {"id", std::to_string(before[0])},
        {"F0", "changed"},
        {"F1", "1.5"}},
       "Count must be an integer"},
      {{{"section", "sample"}, {"subsection", "entry"}, {"action", "delete"}, {"id", "999999"}},
       "Entry ID doesn't exist"},
      {{{"section", "sample"}, {"subsection", "entry"}, {"action", "delete"}, {"id", "first"}},
       "Entry ID doesn't exist"},
      {{{"section", "sample"}, {"subsection", "entry"}, {"action", "clone"}},
       "Entry ID doesn't exist"},
      // An id of another kind of entry (or none named) is not one of this kind's.
      {{{"section", "sample"}, {"action", "delete"}, {"id", std::to_string(before[0])}},
       "Entry ID doesn't exist"},
      {{{"section", "sample"}, {"subsection", "other"}, {"action", "add"}, {"F0", "x"}},
       "Entries of the kind other are not edited here"},
      {{{"section", "sample"}, {"subsection", "nosuch"}, {"action", "add"}, {"F0", "x"}},
       "There is no kind of entry called nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    StringList errors = section->interface_action(c.form);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), c.message);
    EXPECT_EQ(ids(), before);
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(section->updates, 0);
  }
}

TEST_F(SectionEditor, DeleteAndCloneWorkOnTheNamedEntry) {
  const std::vector<int> before = ids();
  ASSERT_TRUE(section->interface_action(item_form("clone", before[1])).empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "beta", "beta", "gamma"}));
  EXPECT_NE(id_of(1), before[1]);  // the copy, above its original
  EXPECT_EQ(id_of(2), before[1]);

  ASSERT_TRUE(section->interface_action(item_form("delete", before[0])).empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"beta", "beta", "gamma"}));
  EXPECT_EQ(section->updates, 2);

  // The edit link of the deleted entry now finds nothing.
  EXPECT_EQ(section->interface_action(item_form("delete", before[0])),
            StringList("Entry ID doesn't exist", ','));
  const std::string dialog = page({{"section", "sample"},
                                   {"subsection", "entry"},
                                   {"dialog", "show"},
                                   {"id", std::to_string(before[0])}});
  EXPECT_NE(dialog.find("Entry ID doesn't exist"), std::string::npos) << dialog;
}

TEST_F(SectionEditor, ShiftsMoveEntriesAsTheirDirectionSays) {
  struct Case {
    size_t position;
    const char* direction;
    std::vector<std::string> order;
    bool keeps_id;  // the moved entry keeps its id (exchanges) or gets a new one (copies)
    bool changed;
  } cases[] = {
      {0, "up", {"alpha", "beta", "gamma"}, true, false},
      {0, "down", {"beta", "alpha", "gamma"}, true, true},
      {1, "up", {"beta", "alpha", "gamma"}, true, true},
      {2, "down", {"alpha", "beta", "gamma"}, true, false},
      {0, "bottom", {"beta", "gamma", "alpha"}, false, true},
      {2, "top", {"gamma", "alpha", "beta"}, false, true},
      {0, "top", {"alpha", "beta", "gamma"}, true, false},
      {2, "bottom", {"alpha", "beta", "gamma"}, true, false},
      {1, "sideways", {"alpha", "beta", "gamma"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + " " + c.direction);
    SetUp();
    const std::string moved = names()[c.position];
    const int id = id_of(c.position);
    CGIMap form = item_form("shift", id);
    form["direction"] = c.direction;
    EXPECT_TRUE(section->interface_action(form).empty());
    EXPECT_EQ(names(), c.order);
    const std::vector<int> after = ids();
    const size_t now = std::find(c.order.begin(), c.order.end(), moved) - c.order.begin();
    EXPECT_EQ(after[now] == id, c.keeps_id);
    EXPECT_EQ(section->updates, c.changed ? 1 : 0);
  }
}

TEST_F(SectionEditor, AnUntickedOptionalFieldIsSavedInactiveWithItsText) {
  Field& note = field_named(entries().items.front().fields, "note");
  note.text = "line one\nline two";
  note.active = true;
  const std::string dialog = page({{"section", "sample"},
                                   {"subsection", "entry"},
                                   {"dialog", "show"},
                                   {"id", std::to_string(id_of(0))}});
  CGIMap form = qvtest::form_submission(dialog);
  EXPECT_EQ(form["action"], "edit");
  EXPECT_EQ(form["F4"], "line one\r\nline two");
  form.erase("F4_active");
  ASSERT_TRUE(section->interface_action(form).empty());
  const Field& saved = field_named(entries().items.front().fields, "note");
  EXPECT_FALSE(saved.active);
  EXPECT_EQ(saved.text, "line one\nline two");

  pugi::xml_document doc;
  doc.append_child("quorvelin");
  section->save(&doc);
  pugi::xml_node element = doc.child("quorvelin").child("sample").child("entry").child("note");
  EXPECT_STREQ(element.attribute("active").value(), "false");
  EXPECT_STREQ(element.text().get(), "line one\nline two");
}

TEST_F(SectionEditor, ADialogSubmittedUnchangedChangesNothing) {
  const std::string dialog = page({{"section", "sample"},
                                   {"subsection", "entry"},
                                   {"dialog", "show"},
                                   {"id", std::to_string(id_of(2))}});
  const FieldVector before = entries().items.back().fields;
  ASSERT_TRUE(section->interface_action(qvtest::form_submission(dialog)).empty());
  const FieldVector& after = entries().items.back().fields;
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].text, before[i].text) << before[i].name;
    EXPECT_EQ(after[i].active, before[i].active) << before[i].name;
  }
}

TEST_F(SectionEditor, ARefusedDialogComesBackWithItsMessageAndValues) {
  const std::string html = page({{"section", "sample"},
                                 {"subsection", "entry"},
                                 {"action", "add"},
                                 {"F0", "new <one>"},
                                 {"F1", "lots"}});
  EXPECT_NE(html.find("<li>Count must be an integer</li>"), std::string::npos);
  CGIMap shown = qvtest::form_submission(html);
  EXPECT_EQ(shown["action"], "add");
  EXPECT_EQ(shown["F0"], "new <one>");
  EXPECT_EQ(shown["F1"], "lots");
  EXPECT_EQ(names().size(), 3u);
}

// The search shows, in every section, only the entries with a field whose name and text match,
// and hides the global settings.
TEST_F(SectionEditor, TheSearchFiltersEntriesInEverySection) {
  const std::string in_section =
      page({{"section", "sample"}, {"matchname", "NAME"}, {"matchvalue", "^Alpha$"}});
  EXPECT_NE(in_section.find(">alpha<"), std::string::npos);
  EXPECT_EQ(in_section.find(">beta<"), std::string::npos);
  EXPECT_EQ(in_section.find("value=\"global\""), std::string::npos);

  const std::string everywhere = page({{"matchvalue", "alpha"}});
  EXPECT_NE(everywhere.find(">alpha<"), std::string::npos);
  EXPECT_NE(everywhere.find(">alpha elsewhere<"), std::string::npos);
  EXPECT_EQ(everywhere.find(">gamma<"), std::string::npos);

  // A name search that matches no field name hides every entry.
  const std::string none = page({{"section", "sample"}, {"matchname", "^nosuchfield$"}});
  EXPECT_EQ(none.find(">alpha<"), std::string::npos);

  // No search: everything and the global form.
  const std::string all = page({{"section", "sample"}});
  for (const char* name : {">alpha<", ">beta<", ">gamma<", "value=\"global\""})
    EXPECT_NE(all.find(name), std::string::npos) << name;
}

// Neither a listing, nor an entry's form, nor a search by value gives a password away.
TEST_F(SectionEditor, ASecretFieldIsNeitherShownNorSearchable) {
  const std::string listing = page({{"section", "sample"}});
  EXPECT_EQ(listing.find("key-of-"), std::string::npos);
  EXPECT_NE(listing.find("(set)"), std::string::npos);
  CGIMap dialog = item_form("", id_of(0));
  dialog["dialog"] = "show";
  EXPECT_EQ(page(dialog).find("key-of-"), std::string::npos);
  EXPECT_EQ(page({{"matchvalue", "^key-of-alpha$"}}).find(">alpha<"), std::string::npos);
  EXPECT_NE(page({{"matchvalue", "^alpha$"}}).find(">alpha<"), std::string::npos);
}

TEST_F(SectionEditor, UnknownNamesAreReportedAndCreateNothing) {
  const size_t sections = Section::map.size();
  const std::string html = page({{"section", "nosuch<section>"}, {"action", "add"}});
  EXPECT_NE(html.find("There is no section called nosuch&lt;section&gt;"), std::string::npos);
  EXPECT_EQ(Section::map.size(), sections);
  EXPECT_EQ(Section::map.count("nosuch<section>"), 0u);

  const std::string dialog =
      page({{"section", "sample"}, {"subsection", "nosuch"}, {"dialog", "show"}});
  EXPECT_NE(dialog.find("There is no kind of entry called nosuch"), std::string::npos);
  const std::string disabled =
      page({{"section", "sample"}, {"subsection", "other"}, {"dialog", "show"}});
  EXPECT_NE(disabled.find("are not edited here"), std::string::npos);
}

// Every form and every link carries the administrator's anti-forgery token back.
TEST_F(SectionEditor, EveryFormAndLinkCarriesTheToken) {
  const std::vector<std::string> pages = {
      page({{"token", "tok-123"}}),
      page({{"token", "tok-123"}, {"section", "sample"}}),
      page({{"token", "tok-123"},
            {"section", "sample"},
            {"subsection", "entry"},
            {"dialog", "show"}}),
  };
  for (const std::string& html : pages) {
    const std::regex form("<form[^>]*>");
    const std::regex token_field(
        "<form[^>]*>\\s*<input type=\"hidden\" name=\"token\" value=\"tok-123\">");
    auto forms = std::distance(std::sregex_iterator(html.begin(), html.end(), form), {});
    auto with_token =
        std::distance(std::sregex_iterator(html.begin(), html.end(), token_field), {});
    EXPECT_GT(forms, 0);
    EXPECT_EQ(forms, with_token) << html;
    const std::regex link("href=\"([^\"]*)\"");
    for (std::sregex_iterator it(html.begin(), html.end(), link), end; it != end; ++it)
      EXPECT_NE((*it)[1].str().find("&amp;token=tok-123"), std::string::npos) << (*it)[1];
  }
}

TEST_F(SectionEditor, PagesAreValidHtml) {
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "the HTML checker is not installed";
  field_named(entries().items.front().fields, "note").text = "a <b> & \"c\"\nd";
  field_named(entries().items.front().fields, "note").active = true;
  auto document = [](const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>t</title>"
           "</head><body>\n" +
           body + "</body></html>\n";
  };
  const std::vector<std::string> pages = {
      document(page({{"token", "t1"}})),
      document(page({{"token", "t1"}, {"section", "sample"}})),
      document(page({{"token", "t1"}, {"section", "sample"}, {"action", "global"}, {"F0", "x"}})),
      document(page({{"token", "t1"},
                     {"section", "sample"},
                     {"subsection", "entry"},
                     {"dialog", "show"},
                     {"id", std::to_string(id_of(0))}})),
      document(page({{"token", "t1"},
                     {"section", "sample"},
                     {"subsection", "entry"},
                     {"action", "add"},
                     {"F1", "x"}})),
      document(page({{"token", "t1"}, {"matchvalue", "alpha"}})),
      document(page({{"token", "t1"}, {"section", "nosuch"}})),
  };
  std::vector<std::string> problems = qvtest::html_problems(pages);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

}  // namespace
