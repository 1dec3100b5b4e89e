#include "config/field_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/xml.h"
#include "harness.h"

namespace {

Field field(const std::string& name, int type, const std::string& text = "") {
  return Field(true, name, name, "", text, type, false);
}

// A record with one member of every kind a table stores directly, and one it fills by hand.
struct Sample {
  bool on = false;
  int count = 0;
  unsigned bits = 0;
  uint32_t size = 0;
  uint64_t big = 0;
  std::string label;
  StringList names;
  IpRangeList nets;
  PortRangeList ports;
  std::string shouted;
};

const FieldTable<Sample> kSampleFields{
    {"on", Field::BOOL, &Sample::on},
    {"count", Field::INT, &Sample::count},
    {"bits", Field::UINT, &Sample::bits},
    {"size", {Field::FILE_SIZE, Field::UINT}, &Sample::size},
    {"big", Field::LONG_FILE_SIZE, &Sample::big},
    {"label", Field::STRING, &Sample::label},
    {"names", Field::STRING_LIST, &Sample::names},
    {"nets", Field::IP_RANGE_LIST, &Sample::nets},
    {"ports", Field::PORT_RANGE_LIST, &Sample::ports},
    {"shout", Field::STRING, [](Sample& s, const Field& f) { s.shouted = f.text + "!"; }},
    {"note", Field::STRING},  // read by the section itself
};

// The fields converted as a load converts them, from one item element.
FieldVector sample_fields() {
  // Deliberately not in the table's order: the table binds by name, never by position.
  const std::pair<Field, const char*> written[] = {
      {field("ports", Field::PORT_RANGE_LIST), "80,8000-8080"},
      {field("note", Field::STRING), "for people"},
      {field("label", Field::STRING), "hello"},
      {field("shout", Field::STRING), "hey"},
      {field("big", Field::LONG_FILE_SIZE, "0"), "5g"},
      {field("size", Field::FILE_SIZE, "0"), "2k"},
      {field("bits", Field::UINT), "4000000000"},
      {field("count", Field::INT), "-3"},
      {field("names", Field::STRING_LIST), "a,b"},
      {field("nets", Field::IP_RANGE_LIST), "10.0.0.0/8"},
      {field("on", Field::BOOL), "true"},
  };
  pugi::xml_document doc;
  pugi::xml_node item = doc.append_child("quorvelin").append_child("t").append_child("e");
  for (const auto& [f, text] : written) item.append_child(f.name.c_str()).text().set(text);
  XmlElement cursor(&doc, "t", "e");
  FieldVector v;
  for (const auto& [f, text] : written) {
    v.push_back(f);
    EXPECT_TRUE(v.back().load_checked(cursor)) << f.name << " = " << text;
  }
  return v;
}

TEST(FieldTable, FillsEveryMemberByNameWhateverTheSchemaOrder) {
  Sample s;
  kSampleFields.fill(s, sample_fields());
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.count, -3);
  EXPECT_EQ(s.bits, 4000000000u);
  EXPECT_EQ(s.size, 2048u);
  EXPECT_EQ(s.big, 5ull << 30);
  EXPECT_EQ(s.label, "hello");
  EXPECT_EQ(s.names, StringList("a,b", ','));
  EXPECT_TRUE(s.nets.has("10.1.2.3"));
  EXPECT_FALSE(s.nets.has("11.0.0.1"));
  EXPECT_TRUE(s.ports.has(8040));
  EXPECT_FALSE(s.ports.has(81));
  EXPECT_EQ(s.shouted, "hey!");
}

TEST(FieldTable, ASecondAcceptedTypeIsReadAsItsOwnType) {
  FieldVector v = sample_fields();
  field_named(v, "size") = field("size", Field::UINT, "300");
  Sample s;
  kSampleFields.fill(s, v);
  EXPECT_EQ(s.size, 300u);
}

TEST(FieldTable, TheCheckNamesTheFirstFieldTheSchemaLacksOrTypesOtherwise) {
  struct Case {
    const char* what;
    std::function<void(FieldVector&)> change;
    std::string expected;
  } cases[] = {
      {"sound", [](FieldVector&) {}, ""},
      {"an extra schema field is no fault",
       [](FieldVector& v) { v.push_back(field("spare", Field::INT)); }, ""},
      {"missing",
       [](FieldVector& v) {
         v.erase(v.begin() + 2);  // label
       },
       "field label is missing"},
      {"renamed", [](FieldVector& v) { field_named(v, "note").name = "notes"; },
       "field note is missing"},
      {"retyped", [](FieldVector& v) { field_named(v, "count") = field("count", Field::STRING); },
       "field count is STRING, the code reads INT"},
      {"neither of two types",
       [](FieldVector& v) { field_named(v, "size") = field("size", Field::INT); },
       "field size is INT, the code reads FILE_SIZE or UINT"},
  };
  for (const Case& k : cases) {
    FieldVector v = sample_fields();
    k.change(v);
    EXPECT_EQ(kSampleFields.check(v), k.expected) << k.what;
  }
  EXPECT_TRUE(kSampleFields.binds("note"));
  EXPECT_FALSE(kSampleFields.binds("spare"));
}

const char* const kSchema = R"(<section>
  <sample>
    <comment>Sample</comment>
    <desc>A section for tests</desc>
    <global>
      <limit n="0"><comment>Limit</comment><value>5</value><type>INT</type><desc/></limit>
    </global>
    <template>
      <row>
        <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <name n="1"><comment>Name</comment><value/><type>STRING</type><desc/></name>
      </row>
    </template>
    <subsection>
      <entry><comment>Entry</comment><template>row</template><desc>Rows</desc></entry>
    </subsection>
  </sample>
</section>)";

struct Row {
  bool enabled = false;
  std::string name;
};

class BindingSection : public Section {
 public:
  BindingSection(const FieldSchema& global, const FieldSchema& rows) : Section("sample", 0) {
    fields_bind("global", global);
    fields_bind("entry", rows);
  }
  void update() override {}
};

const FieldAccessors kLimit{{"limit", Field::INT}};
const FieldTable<Row> kRows{{"enabled", Field::BOOL, &Row::enabled},
                            {"name", Field::STRING, &Row::name}};

TEST(FieldTableDeathTest, ASectionWhoseTableDisagreesWithTheSchemaIsNotBuilt) {
  ASSERT_TRUE(sectionxml.load_string(kSchema));
  {
    BindingSection sound(kLimit, kRows);
    EXPECT_EQ(sound.fields_bound("global"), &kLimit);
    EXPECT_EQ(sound.fields_bound("entry"), &kRows);
    EXPECT_EQ(sound.fields_bound("other"), nullptr);
  }
  const FieldAccessors wrong_type{{"limit", Field::STRING}};
  EXPECT_DEATH(BindingSection(wrong_type, kRows),
               "section sample, global: field limit is INT, the code reads STRING");
  const FieldTable<Row> unknown{{"enabled", Field::BOOL, &Row::enabled},
                                {"title", Field::STRING, &Row::name}};
  EXPECT_DEATH(BindingSection(kLimit, unknown), "section sample, entry: field title is missing");
}

}  // namespace
