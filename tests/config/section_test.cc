/*
 * Tests the schema-driven configuration layer. A schema text loaded into sectionxml shapes every
 * Section built after it, giving it global fields, subsections whose fields come from a named
 * template, and selection options. Field tests convert single texts through a small document built
 * by load_text. SectionTest reloads kSchema before each test, builds SampleSection objects, loads
 * them from documents wrapped by config_doc, and checks saving, item ids, regex matching,
 * subscribers and locks. Sections register themselves by name in Section::map, and subscriptions
 * outlive a test, so the global observer is cleared before its test ends.
 */
#include "config/section.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>

#include "base/regexp.h"
#include "config/xml.h"
#include "core/options.h"

namespace {

// Schema for a section named sample. The select block defines the option list letters, global
// holds two fields, template row defines five item fields, and subsection binds entry to row and
// other to a template named missing that the schema never defines. Each field's n attribute is its
// position, and the death tests show that a gap stops the build. Field 2 of row is optional
// through the text True, and field 4 is disabled; the load and save tests rely on both.
const char* const kSchema = R"(<section>
  <sample>
    <comment>Sample</comment>
    <desc>A section for tests</desc>
    <select>
      <letters>
        <a/>
        <b><value>TRUE</value><desc>the second</desc></b>
        <c><comment>See</comment></c>
      </letters>
    </select>
    <global>
      <limit n="0"><comment>Limit</comment><value>5</value><type>INT</type><desc/></limit>
      <label n="1"><comment>Label</comment><value>x</value><type>STRING</type><optional>true</optional><desc/></label>
    </global>
    <template>
      <row>
        <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <name n="1"><comment>Name</comment><value/><type>STRING</type><desc>its name</desc></name>
        <size n="2"><comment>Size</comment><value>1K</value><type>FILE_SIZE</type><optional>True</optional><desc/></size>
        <pick n="3"><comment>Pick</comment><value>letters</value><type>STRING_SELECT_ONE</type><desc/></pick>
        <hidden n="4"><comment>Hidden</comment><value>7</value><type>INT</type><desc/><enabled>false</enabled></hidden>
      </row>
    </template>
    <subsection>
      <entry><comment>Entry</comment><template>row</template><desc>Rows</desc></entry>
      <other><comment>Other</comment><template>missing</template><desc>Nothing</desc><enabled>false</enabled></other>
    </subsection>
  </sample>
</section>)";

// Section under test that counts calls to update, so a test can tell whether a load ran to the
// end. use_mutex picks the lock kind: 0 gives what the lock test calls a read/write section, and 1
// gives a mutex section.
class SampleSection : public Section {
 public:
  explicit SampleSection(int use_mutex = 0) : Section("sample", use_mutex) {}
  void update() override { ++updates; }
  int updates = 0;
};

// Loads the schema into sectionxml, and must run before a section is constructed, because
// construction builds from it. ASSERT_TRUE only returns from this helper, so the caller goes on
// after a failed load.
void use_schema(const std::string& xml) {
  ASSERT_TRUE(sectionxml.load_string(xml.c_str()));
}

// A configuration document holding `body` inside the root element.
std::unique_ptr<pugi::xml_document> config_doc(const std::string& body) {
  auto doc = std::make_unique<pugi::xml_document>();
  std::string xml = "<quorvelin>" + body + "</quorvelin>";
  // EXPECT rather than ASSERT, because an ASSERT cannot return a value: a bad body still yields a
  // document, and the test is marked failed.
  EXPECT_TRUE(doc->load_string(xml.c_str()));
  return doc;
}

// Three unselected options a, b and c, so a selection field has indices 0, 1 and 2 to report in
// int_value, and its nature lists a,b,c.
StringSelectVector abc() {
  StringSelectVector options;
  for (const char* v : {"a", "b", "c"}) options.emplace_back(v, v, "", false);
  return options;
}

// Builds field f of the given type keyword. Selection types take the abc options and ignore
// default_text. The other types parse default_text as their default, and a bad one throws
// ConfigError from here.
Field make_field(const std::string& keyword, const std::string& default_text) {
  int type = Field::type_get(keyword);
  if (Field::is_selection(type)) return Field(true, "f", "F", "", abc(), type, false);
  return Field(true, "f", "F", "", default_text, type, false);
}

// Loads `text` into field f of item element e of section t.
bool load_text(Field& field, const std::string& text, std::string* message) {
  pugi::xml_document doc;
  doc.append_child("quorvelin")
      .append_child("t")
      .append_child("e")
      .append_child("f")
      .text()
      .set(text.c_str());
  // The cursor points at item e of section t, which are the names the error message reports.
  XmlElement cursor(&doc, "t", "e");
  bool ok = field.load_checked(cursor);
  // error_text is read only on failure, and it builds the whole flawed XML file message from the
  // cursor.
  if (!ok) *message = field.error_text(cursor);
  return ok;
}

TEST(Field, ConvertsEveryTypeAndNamesWhatABadValueShouldBe) {
  // Each case converts one text into a field of one type. A null nature means success, and check
  // inspects the result; otherwise the load must fail with a message naming that nature. Worked
  // numbers: 10K gives 10 × 1024 = 10240, 4g gives 4 × 2^30 = 4294967296, and BOOL takes TRUE and
  // false but refuses True.
  struct Case {
    const char* keyword;
    const char* default_text;
    const char* text;
    const char* nature;  // null: the text converts
    std::function<void(const Field&)> check;
  } cases[] = {
      {"INT", "", "42", nullptr, [](const Field& f) { EXPECT_EQ(f.int_value, 42); }},
      {"INT", "3", "", nullptr, [](const Field& f) { EXPECT_EQ(f.int_value, 0); }},
      {"INT", "", "4x", "an integer", nullptr},
      {"UINT", "", "7", nullptr, [](const Field& f) { EXPECT_EQ(f.uint_value, 7u); }},
      {"UINT", "", "seven", "a positive integer", nullptr},
      {"BOOL", "", "TRUE", nullptr, [](const Field& f) { EXPECT_EQ(f.int_value, 1); }},
      {"BOOL", "true", "false", nullptr, [](const Field& f) { EXPECT_EQ(f.int_value, 0); }},
      {"BOOL", "", "True", "true or false", nullptr},
      {"BOOL", "", "", "true or false", nullptr},
      {"BOOL", "", "yes", "true or false", nullptr},
      {"DOUBLE", "", "2.5", nullptr, [](const Field& f) { EXPECT_DOUBLE_EQ(f.double_value, 2.5); }},
      {"DOUBLE", "", "2,5", "a floating point number", nullptr},
      {"STRING", "", "a <b> & c", nullptr, [](const Field& f) { EXPECT_EQ(f.text, "a <b> & c"); }},
      {"MULTILINE_STRING", "", "one\ntwo", nullptr,
       [](const Field& f) { EXPECT_EQ(f.text, "one\ntwo"); }},
      {"STRING_LIST", "", "a,,b", nullptr,
       [](const Field& f) { EXPECT_EQ(f.string_list.size(), 3u); }},
      {"IP_RANGE_LIST", "", "10.0.0.1-10.0.0.3", nullptr,
       [](const Field& f) {
         EXPECT_TRUE(f.ip_ranges.has("10.0.0.2"));
         EXPECT_FALSE(f.ip_ranges.has("10.0.0.4"));
       }},
      {"IP_RANGE_LIST", "", "10.0.0.300", "an IP range list (see manual)", nullptr},
      {"PORT_RANGE_LIST", "", "80,443", nullptr,
       [](const Field& f) { EXPECT_FALSE(f.port_ranges.has(8080)); }},
      {"PORT_RANGE_LIST", "", "0", "a port range list (see manual)", nullptr},
      {"STRING_RANGE", "", "B,a", nullptr,
       [](const Field& f) {
         // B matches option b at index 1 despite its case, and a gives index 0, so the pair is
         // kept in the order it was written.
         EXPECT_EQ(f.int_value, 1);
         EXPECT_EQ(f.int_value2, 0);
       }},
      {"STRING_RANGE", "", "a", "a couple of strings among these values : a,b,c", nullptr},
      {"STRING_RANGE", "", "a,z", "a couple of strings among these values : a,b,c", nullptr},
      {"INT_RANGE", "0,100", "80,20", nullptr,
       [](const Field& f) {
         // The pair need not ascend. Only each number's bounds, 0 to 100 from the default, are
         // checked, which is why 20,200 fails below.
         EXPECT_EQ(f.int_value, 80);
         EXPECT_EQ(f.int_value2, 20);
       }},
      {"INT_RANGE", "0,100", "20,200", "a couple of integers between 0 and 100 inclusive", nullptr},
      {"INT_RANGE", "0,100", "", "a couple of integers between 0 and 100 inclusive", nullptr},
      {"FILE_SIZE", "0", "10K", nullptr, [](const Field& f) { EXPECT_EQ(f.uint_value, 10240u); }},
      {"FILE_SIZE", "0", "1.5M", "a file size (for example 120, 10K, 1M)", nullptr},
      {"FILE_SIZE", "0", "", "a file size (for example 120, 10K, 1M)", nullptr},
      {"LONG_FILE_SIZE", "0", "4g", nullptr,
       [](const Field& f) { EXPECT_EQ(f.long_value, 4294967296ull); }},
      {"LONG_FILE_SIZE", "0", "big", "a file size (for example 120, 10K, 1M)", nullptr},
  };
  for (const auto& c : cases) {
    // Names the type and the text, so a failure shows which of the many cases broke.
    SCOPED_TRACE(std::string(c.keyword) + " <- \"" + c.text + "\"");
    Field field = make_field(c.keyword, c.default_text);
    std::string message;
    bool ok = load_text(field, c.text, &message);
    // The field keeps the given text whether or not it converts, so a bad value stays visible.
    EXPECT_EQ(field.text, c.text);
    if (c.nature == nullptr) {
      ASSERT_TRUE(ok) << message;
      c.check(field);
    } else {
      ASSERT_FALSE(ok);
      // The message names section, element and field, then the expected nature and the raw text.
      // For the empty BOOL case it ends right after "value ".
      EXPECT_EQ(message, std::string("flawed XML file, section t, element e: f must be ") +
                             c.nature + ", but it is given value " + c.text);
    }
  }
}

TEST(Field, DefaultsWidthsAndSchemaErrorsOfDefaults) {
  // Each case builds a field from a default text only. width is the expected display width, and
  // check inspects the value set from the default.
  struct Case {
    const char* keyword;
    const char* default_text;
    int width;
    std::function<void(const Field&)> check;
  } cases[] = {
      {"INT", "-5", 20, [](const Field& f) { EXPECT_EQ(f.int_value, -5); }},
      {"UINT", "9", 20, [](const Field& f) { EXPECT_EQ(f.uint_value, 9u); }},
      {"BOOL", "TrUe", 20, [](const Field& f) { EXPECT_EQ(f.int_value, 1); }},
      {"DOUBLE", "0.5", 20, [](const Field& f) { EXPECT_DOUBLE_EQ(f.double_value, 0.5); }},
      {"DOUBLE", "soon", 20, [](const Field& f) { EXPECT_DOUBLE_EQ(f.double_value, 0.0); }},
      {"STRING", "x", 80, [](const Field& f) { EXPECT_EQ(f.text, "x"); }},
      {"MULTILINE_STRING", "x", 20, [](const Field& f) { EXPECT_EQ(f.text, "x"); }},
      {"STRING_LIST", "a,b", 80, [](const Field& f) { EXPECT_TRUE(f.string_list.empty()); }},
      {"IP_RANGE_LIST", "1.2.3.4", 80, [](const Field& f) { EXPECT_TRUE(f.ip_ranges.empty()); }},
      {"PORT_RANGE_LIST", "80", 80, [](const Field& f) { EXPECT_TRUE(f.port_ranges.empty()); }},
      {"STRING_SELECT_ONE", "", 0, [](const Field& f) { EXPECT_EQ(f.text, ""); }},
      {"STRING_SELECT_MANY", "", 0, [](const Field& f) { EXPECT_EQ(f.options2.size(), 3u); }},
      {"STRING_RANGE", "", 0, [](const Field& f) { EXPECT_EQ(f.options.size(), 3u); }},
      {"INT_RANGE", "-3,9", 20,
       [](const Field& f) {
         EXPECT_EQ(f.range_min, -3);
         EXPECT_EQ(f.range_max, 9);
       }},
      {"FILE_SIZE", "2M", 20, [](const Field& f) { EXPECT_EQ(f.uint_value, 2097152u); }},
      {"LONG_FILE_SIZE", "5G", 20, [](const Field& f) { EXPECT_EQ(f.long_value, 5368709120ull); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    Field field = make_field(c.keyword, c.default_text);
    // Widths here are 20 for numbers, booleans, sizes and multiline strings, 80 for strings and
    // lists, and 0 for selections and string ranges.
    EXPECT_EQ(field.width, c.width);
    // A newly built field starts inactive, whatever its default.
    EXPECT_FALSE(field.active);
    c.check(field);
  }
  // These defaults throw at construction. By contrast, DOUBLE soon quietly becomes 0.0 and list
  // defaults leave their lists empty, as the cases above show. INT_RANGE needs two numbers, so 5
  // alone fails.
  for (auto [keyword, bad] : {std::pair{"INT", "x"},
                              {"UINT", "1e3"},
                              {"FILE_SIZE", ""},
                              {"LONG_FILE_SIZE", "lots"},
                              {"INT_RANGE", "5"}})
    EXPECT_THROW(make_field(keyword, bad), ConfigError) << keyword;
}

TEST(Field, SelectOneMatchesCaseSensitivelyAndKeepsTheIndexOnAMiss) {
  Field field = make_field("STRING_SELECT_ONE", "");
  std::string message;
  ASSERT_TRUE(load_text(field, "c", &message));
  // c is option index 2, so int_value becomes 2 and that option is marked.
  EXPECT_EQ(field.int_value, 2);
  EXPECT_TRUE(field.options[2].selected);
  // B matches nothing because this match is case-sensitive. The load still succeeds, int_value
  // keeps the 2 from before, and every mark is cleared.
  ASSERT_TRUE(load_text(field, "B", &message));
  EXPECT_EQ(field.int_value, 2);
  for (const auto& option : field.options) EXPECT_FALSE(option.selected);
  EXPECT_EQ(field.nature(), "a string among these values : a,b,c");
}

TEST(Field, SelectManyKeepsUnknownEntriesAndSetsBits) {
  Field field = make_field("STRING_SELECT_MANY", "");
  std::string message;
  ASSERT_TRUE(load_text(field, "c,x,a", &message));
  // c is index 2 and a is index 0, so the bits are 1<<2 | 1<<0 = 5. x matches no option but stays
  // in string_list, in written order.
  EXPECT_EQ(field.int_value, 5);
  EXPECT_TRUE(field.options[0].selected);
  EXPECT_FALSE(field.options[1].selected);
  EXPECT_TRUE(field.options[2].selected);
  EXPECT_EQ(std::vector<std::string>(field.string_list.begin(), field.string_list.end()),
            (std::vector<std::string>{"c", "x", "a"}));
  // zero clears the value, the text, the list and every option mark.
  field.zero();
  EXPECT_EQ(field.int_value, 0);
  EXPECT_EQ(field.text, "");
  EXPECT_TRUE(field.string_list.empty());
  EXPECT_FALSE(field.options[0].selected);
}

TEST(Field, SelectManyBeyondThirtyTwoOptionsWraps) {
  StringSelectVector many;
  // 34 options, o0 to o33, which is two more than the 32 bits int_value holds.
  for (int i = 0; i < 34; ++i) many.emplace_back("o" + std::to_string(i), "", "", false);
  Field field(true, "f", "F", "", many, Field::STRING_SELECT_MANY, false);
  std::string message;
  ASSERT_TRUE(load_text(field, "o33", &message));
  // The bit wraps: index 33 lands on bit 33 − 32 = 1, giving 2.
  EXPECT_EQ(field.int_value, 2);
  ASSERT_TRUE(load_text(field, "o31", &message));
  // The new load drops o33's bit. Index 31 is the sign bit, so it is compared through unsigned as
  // 0x80000000.
  EXPECT_EQ(static_cast<unsigned>(field.int_value), 0x80000000u);
}

TEST(Field, TypeKeywordsAreExact) {
  EXPECT_EQ(Field::type_get("LONG_FILE_SIZE"), Field::LONG_FILE_SIZE);
  EXPECT_EQ(Field::type_get("IP_RANGE_LIST"), Field::IP_RANGE_LIST);
  Field none = make_field("STRING", "");
  // With a type number outside the known types, nature gives an empty text.
  none.type = 99;
  EXPECT_EQ(none.nature(), "");
}

class SectionTest : public ::testing::Test {
 protected:
  // Every test reloads kSchema, so each section built in a test sees the same fields and defaults.
  void SetUp() override { use_schema(kSchema); }
};

TEST_F(SectionTest, SchemaBuildsFieldsOptionsAndSubsections) {
  SampleSection s;
  // Constructing a section registers it in Section::map under its name.
  EXPECT_EQ(Section::map.at("sample"), &s);
  EXPECT_EQ(s.name_get(), "sample");
  EXPECT_EQ(s.comment_get(), "Sample");
  ASSERT_EQ(s.global_fields.size(), 2u);
  EXPECT_EQ(s.global_fields[0].int_value, 5);
  EXPECT_TRUE(s.global_fields[1].optional);
  ASSERT_EQ(s.subsections.size(), 2u);
  const Subsection& entry = s.subsections[0];
  EXPECT_TRUE(entry.enabled);
  EXPECT_EQ(entry.section, "sample");
  // The five fields come from template row, in n order.
  ASSERT_EQ(entry.fields.size(), 5u);
  EXPECT_TRUE(entry.fields[2].optional);  // "True" counts in the schema
  EXPECT_FALSE(entry.fields[4].enabled);
  const StringSelectVector& letters = entry.fields[3].options;
  ASSERT_EQ(letters.size(), 3u);
  EXPECT_EQ(letters[0].label, "a");
  // An option's label is its comment when it has one, else its element name. b's TRUE value marks
  // it selected.
  EXPECT_EQ(letters[2].label, "See");
  EXPECT_TRUE(letters[1].selected);
  EXPECT_EQ(letters[1].desc, "the second");
  EXPECT_FALSE(s.subsections[1].enabled);
  // other names an undefined template and is disabled, and it ends up with no fields.
  EXPECT_TRUE(s.subsections[1].fields.empty());
  EXPECT_EQ(s.subsection_get("other"), &s.subsections[1]);
  // Subsection lookup is exact about case.
  EXPECT_EQ(s.subsection_get("Other"), nullptr);
}

TEST_F(SectionTest, RegistryFollowsConstructionAndDestruction) {
  {
    SampleSection first;
    SampleSection second;
    // The later of two sections with the same name holds the registry entry.
    EXPECT_EQ(Section::map.at("sample"), &second);
  }
  // Once both are gone, the name has no entry at all.
  EXPECT_EQ(Section::map.count("sample"), 0u);
}

TEST_F(SectionTest, LoadReadsGlobalsItemsAndCallsUpdate) {
  SampleSection s;
  auto doc = config_doc(R"(<sample><limit>9</limit><label active="false">kept</label>
      <entry><enabled>true</enabled><name>one</name><size>2K</size><pick>c</pick><hidden>x</hidden></entry>
      <entry><enabled>FALSE</enabled><name>two</name><size active="maybe">3K</size><pick>a</pick></entry>
      <unknown>ignored</unknown></sample>)");
  // One load calls update exactly once.
  s.load(doc.get(), 1);
  EXPECT_EQ(s.updates, 1);
  EXPECT_EQ(s.global_fields[0].int_value, 9);
  // active="false" makes the optional label inactive but keeps its text.
  EXPECT_FALSE(s.global_fields[1].active);
  EXPECT_EQ(s.global_fields[1].text, "kept");
  const auto& items = s.subsections[0].items;
  // Each entry element becomes one item, in document order. The unknown element adds nothing.
  ASSERT_EQ(items.size(), 2u);
  const Item& one = items.front();
  EXPECT_EQ(one.fields[1].text, "one");
  EXPECT_TRUE(one.fields[2].active);
  EXPECT_EQ(one.fields[2].uint_value, 2048u);
  // pick c is option index 2.
  EXPECT_EQ(one.fields[3].int_value, 2);
  // A disabled field is never loaded, so its bad text does no harm.
  EXPECT_EQ(one.fields[4].int_value, 7);
  EXPECT_EQ(one.fields[4].text, "7");
  const Item& two = items.back();
  EXPECT_EQ(two.fields[0].int_value, 0);
  // An unreadable active attribute leaves the optional field at its default.
  EXPECT_FALSE(two.fields[2].active);
  // The unreadable attribute leaves the default 1K, that is 1024, in both value and text, instead
  // of the 3K written.
  EXPECT_EQ(two.fields[2].uint_value, 1024u);
  EXPECT_EQ(two.fields[2].text, "1K");
  // item_get finds an item by its id, and an unknown id such as -1 throws.
  EXPECT_EQ(&s.item_get(two.id), &two);
  EXPECT_THROW(s.item_get(-1), ConfigError);
}

// What a subscriber saw when it ran. It reads through the section's lock as the getters do:
// were the section still holding its write lock, the test would hang instead of passing.
SampleSection* g_observed = nullptr;
std::vector<std::string> g_applied;

// Subscriptions last as long as the process: later tests load "sample" with nobody watching.
void record_applied() {
  if (g_observed == nullptr) return;
  g_observed->read_lock();
  // The limit is read under the read lock, so the entry shows the value the load stored.
  g_applied.push_back("first " + std::to_string(g_observed->global_fields[0].int_value));
  g_observed->read_unlock();
}

// Second subscriber. It records only that it ran, so the test sees the order of the calls.
void record_applied_again() {
  if (g_observed == nullptr) return;
  g_applied.push_back("second");
}

TEST_F(SectionTest, SubscribersHearOfEachLoadAfterTheSectionUpdatedAndReleasedItsLock) {
  SampleSection s;
  g_observed = &s;
  g_applied.clear();
  section_applied_subscribe("sample", record_applied);
  section_applied_subscribe("sample", record_applied_again);
  section_applied_subscribe("sample", record_applied);  // once is enough
  // Subscribed under other, so a load of sample must not run it.
  section_applied_subscribe("other", record_applied_again);

  s.load(config_doc("<sample><limit>9</limit></sample>").get(), 1);
  EXPECT_EQ(s.updates, 1);
  // One entry per distinct subscriber, in subscription order and after update. The first
  // subscriber saw the new limit, 9.
  EXPECT_EQ(g_applied, (std::vector<std::string>{"first 9", "second"}));

  // A document without the section changes nothing and tells nobody.
  g_applied.clear();
  EXPECT_THROW(s.load(config_doc("<elsewhere/>").get(), 1), ConfigError);
  EXPECT_TRUE(g_applied.empty());
  // Clearing the pointer turns the lasting subscriptions into no-ops for later tests.
  g_observed = nullptr;
}

// A section refusing rules whose name field says "bad".
class PickySection : public SampleSection {
 public:
  // A non-empty return refuses the item. fields[1] is the name field of template row.
  std::string item_refusal(const Subsection&, const FieldVector& fields) const override {
    return fields[1].text == "bad" ? "field name: not allowed" : "";
  }
};

TEST_F(SectionTest, ValidateNamesTheFirstUnsoundRuleByKindPositionAndLabel) {
  PickySection s;
  // Builds one entry with the given name and size; enabled and pick are fixed.
  auto entry = [](const std::string& name, const std::string& size) {
    return "<entry><enabled>true</enabled><name>" + name + "</name><size>" + size +
           "</size><pick>a</pick></entry>";
  };
  auto sound = config_doc("<sample><limit>1</limit>" + entry("good", "1K") + "</sample>");
  // An empty result means every rule passed.
  EXPECT_EQ(s.validate(sound.get()), "");
  auto unsound = config_doc("<sample><limit>1</limit>" + entry("good", "1K") + entry("bad", "2K") +
                            "</sample>");
  // The refused entry is the second one, so rules count from 1, and the parentheses hold the text
  // of its name field, bad.
  EXPECT_EQ(s.validate(unsound.get()),
            "section sample, entry rule 2 (bad): field name: not allowed");
  // A value that does not convert is reported before any rule is judged.
  auto flawed = config_doc("<sample><limit>1</limit>" + entry("bad", "many") + "</sample>");
  std::string why = s.validate(flawed.get());
  // Only part of the message is checked, because many is no file size and fails before the rules
  // are judged.
  EXPECT_NE(why.find("flawed XML file"), std::string::npos) << why;
}

TEST_F(SectionTest, LoadOfAnAbsentSectionChangesNothing) {
  SampleSection s;
  auto doc = config_doc("<othersection/>");
  // A missing section throws before anything changes: update is not called and limit keeps its
  // default 5.
  EXPECT_THROW(s.load(doc.get(), 1), ConfigError);
  EXPECT_EQ(s.updates, 0);
  EXPECT_EQ(s.global_fields[0].int_value, 5);
}

TEST_F(SectionTest, AnOptionalGlobalWithoutItsElementKeepsItsValueAndTheRestLoads) {
  SampleSection s;
  auto first = config_doc(R"(<sample><label>set</label></sample>)");
  // The first load sets label and so makes it active, but gives no limit.
  s.load(first.get(), 1);
  auto second = config_doc(R"(<sample><limit>8</limit>
      <entry><enabled>true</enabled><name>n</name></entry></sample>)");
  // The second load omits label. The optional field keeps its active state and its text from the
  // first load, while limit and the entry load normally.
  s.load(second.get(), 1);
  EXPECT_TRUE(s.global_fields[1].active);
  EXPECT_EQ(s.global_fields[1].text, "set");
  EXPECT_EQ(s.global_fields[0].int_value, 8);
  EXPECT_EQ(s.subsections[0].items.size(), 1u);
  // Both loads ran to the end, so update ran twice.
  EXPECT_EQ(s.updates, 2);
}

TEST_F(SectionTest, OptionalFieldSavedInactiveLoadsBackAtItsDefault) {
  SampleSection s;
  auto doc = config_doc(R"(<sample><entry><enabled>true</enabled><name>n</name>
      <size active="false">64K</size><pick>b</pick></entry><entry><enabled>true</enabled></entry></sample>)");
  s.load(doc.get(), 1);
  pugi::xml_document out;
  out.append_child("quorvelin");
  // save writes the section under the root element of the given document.
  s.save(&out);
  pugi::xml_node size = out.child("quorvelin").child("sample").child("entry").child("size");
  // An inactive optional field is saved with active="false" and its own text, 64K.
  EXPECT_STREQ(size.attribute("active").value(), "false");
  EXPECT_STREQ(size.text().get(), "64K");
  // The second entry had no size element: saved inactive with the default.
  pugi::xml_node size2 = size.parent().next_sibling("entry").child("size");
  EXPECT_STREQ(size2.attribute("active").value(), "false");
  EXPECT_STREQ(size2.text().get(), "1K");

  SampleSection again;
  again.load(&out, 1);
  // The first item of the reloaded section; its size field is compared with what was saved.
  const Field& loaded = again.subsections[0].items.front().fields[2];
  EXPECT_FALSE(loaded.active);
  EXPECT_EQ(loaded.text, "64K");
  // Reloaded, the field stays inactive and keeps 64K as its text, while its value is the default
  // 1K, that is 1024.
  EXPECT_EQ(loaded.uint_value, 1024u);
}

TEST_F(SectionTest, SaveWritesGlobalsThenItemsWithEveryField) {
  SampleSection s;
  auto doc = config_doc(
      R"(<sample><limit>3</limit><entry><enabled>true</enabled><name>a</name></entry></sample>)");
  s.load(doc.get(), 1);
  // Saves into the same document the section was loaded from.
  s.save(doc.get());
  std::ostringstream out;
  doc->child("quorvelin").child("sample").print(out, "", pugi::format_raw);
  // Globals come first, then each item with all five fields. The inactive label and size carry
  // active="false" with their defaults, pick has no text because none was given, and the disabled
  // hidden field is written with its default 7.
  EXPECT_EQ(out.str(),
            "<sample><limit>3</limit><label active=\"false\">x</label>"
            "<entry><enabled>true</enabled><name>a</name><size active=\"false\">1K</size><pick/>"
            "<hidden>7</hidden></entry></sample>");
}

TEST_F(SectionTest, ItemIdsAreUniqueAndACopyGetsANewOne) {
  SampleSection s;
  // Two items built from subsection entry, each with its own id.
  Item a(s.subsections[0], nullptr);
  Item b(s.subsections[0], nullptr);
  // A copy gets a fresh id, not the source's.
  Item c(a);
  EXPECT_NE(a.id_get(), b.id_get());
  EXPECT_NE(c.id_get(), a.id_get());
  EXPECT_NE(c.id_get(), b.id_get());
  EXPECT_EQ(c.fields.size(), a.fields.size());
  int before = a.id;
  std::swap(a, b);
  // swap moves ids along with contents, so b now holds a's old id.
  EXPECT_EQ(b.id, before);
}

TEST_F(SectionTest, MatchNeedsOneFieldMatchingBothExpressions) {
  SampleSection s;
  auto doc = config_doc(
      R"(<sample><entry><enabled>true</enabled><name>Gateway</name><pick>b</pick></entry></sample>)");
  s.load(doc.get(), 1);
  const Item& item = s.subsections[0].items.front();
  // The patterns ignore case. name is meant to hit the field called Name, gate its text Gateway,
  // and bee the pick value b.
  reg_t* name = reg_compile("^NAME$", REGEXP_ICASE);
  reg_t* gate = reg_compile("gate", REGEXP_ICASE);
  reg_t* bee = reg_compile("^b$", REGEXP_ICASE);
  ASSERT_TRUE(name && gate && bee);
  // Null patterns accept any field, so an item that has fields matches.
  EXPECT_TRUE(item.match(nullptr, nullptr));
  EXPECT_TRUE(item.match(name, gate));
  EXPECT_TRUE(item.match(nullptr, bee));
  EXPECT_FALSE(item.match(name, bee));  // the two must hold for the same field
  Item empty(s.subsections[1], nullptr);
  // The item of other has no fields, so even null patterns find nothing.
  EXPECT_FALSE(empty.match(nullptr, nullptr));
  reg_free(name);
  reg_free(gate);
  reg_free(bee);
}

// Checks a mutex section: a timed wait under its mutex, then atomic_read on a field.
TEST_F(SectionTest, MutexSectionWaitsOnItsMutex) {
  SampleSection s(1);
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  s.mutex_lock();
  timespec past{1, 0};
  // An absolute time of one second after the epoch is long past, so the wait ends at once with
  // ETIMEDOUT. The mutex is held around the wait.
  EXPECT_EQ(s.cond_timedwait(&cond, &past), ETIMEDOUT);
  s.mutex_unlock();
  // atomic_read returns the limit default, 5.
  EXPECT_EQ(s.atomic_read(&s.global_fields[0].int_value), 5);
  pthread_cond_destroy(&cond);
}

// Each lock kind is released by its own call, so a reader and a writer on different threads can
// never release the other's kind: a reader that left the read/write lock held, or a writer that
// left it shared, would keep the next writer waiting past the deadline.
TEST_F(SectionTest, EachLockKindIsReleasedByItsOwnCall) {
  constexpr auto kDeadline = std::chrono::seconds(10);
  for (int use_mutex : {0, 1}) {
    SCOPED_TRACE(use_mutex == 1 ? "mutex section" : "read/write section");
    SampleSection s(use_mutex);
    // The main thread holds the write lock, so the reader started below has to block.
    s.write_lock();
    auto reader = std::async(std::launch::async, [&s] {
      Section::ReadGuard guard(s);
      return s.global_fields[0].int_value;
    });
    // The reader has not finished at once, because it is waiting on the lock.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Written under the write lock. The reader must see 7 once the lock is released.
    s.global_fields[0].int_value = 7;
    s.write_unlock();
    ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(reader.get(), 7);

    s.read_lock();
    // Only the read/write section is checked for two readers at once.
    if (use_mutex == 0) {
      // A second reader shares a read/write section with the first.
      auto second = std::async(std::launch::async, [&s] { Section::ReadGuard guard(s); });
      EXPECT_EQ(second.wait_for(kDeadline), std::future_status::ready);
    }
    // The writer has to wait until the main thread's read lock is released on the next line.
    auto writer = std::async(std::launch::async, [&s] {
      Section::WriteGuard guard(s);
      s.global_fields[0].int_value = 8;
    });
    s.read_unlock();
    ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
    // The writer's 8 is visible once it finished under its guard.
    EXPECT_EQ(s.atomic_read(&s.global_fields[0].int_value), 8);
  }
}

// Runs `build` in a death-test child with standard output joined to
// standard error, where the assertion lines can be seen.
void build_in_child(const std::function<void()>& build) {
  // Points standard output at standard error, which is the stream the death test matches.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  options().daemonize = 0;
  build();
}

// Accepts any exit status; the death tests match only the printed text.
bool any_status(int) {
  return true;
}

TEST(SectionDeathTest, SchemaErrorsStopNamingTheFunction) {
  // Each case replaces the first occurrence of from with to in kSchema, and the build must stop
  // with a message naming function. For example, gap in n turns hidden's n from 4 into 5, leaving
  // positions 0 to 3 and then 5.
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    const char* function;
  } cases[] = {
      {"gap in n", R"(<hidden n="4">)", R"(<hidden n="5">)", "parse"},
      {"n missing", R"(<name n="1">)", "<name>", "parse"},
      {"field comment missing", "<comment>Name</comment>", "", "parse"},
      {"field comment empty", "<comment>Name</comment>", "<comment></comment>", "parse"},
      {"field value missing", "<value/><type>STRING</type>", "<type>STRING</type>", "parse"},
      {"field desc missing", "<desc>its name</desc>", "", "parse"},
      {"optional without text", "<optional>True</optional>", "<optional/>", "parse"},
      {"bad INT default", "<value>5</value>", "<value>five</value>", "parse"},
      {"unknown type", "<type>INT</type><desc/><enabled>", "<type>int</type><desc/><enabled>",
       "type_get"},
      {"section missing", "<sample>", "<elsewhere>", "schema_build"},
      {"global missing", "<global>", "<globals>", "schema_build"},
      {"section desc empty", "<desc>A section for tests</desc>", "<desc/>", "schema_build"},
      {"subsection template missing", "<template>row</template>", "", "schema_build"},
      {"option comment empty", "<comment>See</comment>", "<comment/>", "schema_build"},
  };
  for (const auto& c : cases) {
    std::string schema = kSchema;
    size_t at = schema.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what;
    schema.replace(at, std::strlen(c.from), c.to);
    // Renaming an opening tag needs its closing tag renamed too, or the text would not parse as
    // XML. 9 is the length of both closing tags.
    if (std::string(c.from) == "<sample>")
      schema.replace(schema.find("</sample>"), 9, "</elsewhere>");
    if (std::string(c.from) == "<global>")
      schema.replace(schema.find("</global>"), 9, "</globals>");
    // The schema is loaded and the section built inside the child, so only the child stops.
    EXPECT_EXIT(build_in_child([&] {
                  use_schema(schema);
                  SampleSection s;
                }),
                any_status,
                std::string("System Unstable: Please Restart.*in function ") + c.function)
        << c.what;
  }
}

TEST(SectionDeathTest, MutexOperationsOnAReadWriteSectionAreFatal) {
  use_schema(kSchema);
  EXPECT_EXIT(build_in_child([] {
                SampleSection s(0);
                // mutex_lock on a section built with use_mutex 0 stops the child with a message
                // naming mutex_lock.
                s.mutex_lock();
              }),
              any_status, "in function mutex_lock");
}

}  // namespace
