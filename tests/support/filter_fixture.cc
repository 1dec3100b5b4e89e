#include "filter_fixture.h"

#include "config/xml.h"

namespace qvtest {

void FilterSectionTest::SetUp() {
  std::string error;
  ASSERT_EQ(sectionxml_load(source_dir() + "/etc/section.xml", &error), 1) << error;
  templates = std::make_unique<TemplateSection>();
  template_section = templates.get();
  c = new_connection();
}

void FilterSectionTest::TearDown() {
  template_section = nullptr;
}

void FilterSectionTest::load_section(const std::string& element, bool allow_first,
                                     const std::string& rules, bool enabled,
                                     const std::string& section_template) {
  std::string error;
  std::string path =
      dir.write("c.xml", "<quorvelin><" + element + "><enabled>" + (enabled ? "true" : "false") +
                             "</enabled><allow_first>" + (allow_first ? "true" : "false") +
                             "</allow_first><template>" + section_template + "</template>" + rules +
                             "</" + element + "></quorvelin>");
  ASSERT_EQ(config_load(1, path, &error), 1) << error;
}

std::string FilterSectionTest::load_refusal(const std::string& element, const std::string& rules) {
  std::string error;
  std::string path = dir.write("refused.xml", "<quorvelin><" + element +
                                                  "><enabled>true</enabled><allow_first>false"
                                                  "</allow_first><template></template>" +
                                                  rules + "</" + element + "></quorvelin>");
  EXPECT_EQ(config_load(1, path, &error), 0) << rules;
  return error;
}

}  // namespace qvtest
