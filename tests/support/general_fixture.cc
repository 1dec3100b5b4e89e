#include "general_fixture.h"

#include "config/xml.h"

namespace qvtest {

std::string general_rule(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> f = {
      {"enabled", "true"},     {"comment", ""},          {"groups", ""},
      {"profiles", ""},        {"ctimeout", "10"},       {"timeout", "20"},
      {"keeptimeout", "30"},   {"maxdbuffer", "1K"},     {"maxubuffer", "2K"},
      {"bufferwait", "5"},     {"cportrange", ""},       {"encodemime", ""},
      {"compressout", "true"}, {"compressin", "always"}, {"xforwardedfor", "true"},
      {"via", "true"}};
  for (const auto& [k, v] : overrides) f[k] = v;
  std::string out = "<properties>";
  for (const char* name : {"enabled", "comment", "groups", "profiles", "ctimeout", "timeout",
                           "keeptimeout", "maxdbuffer", "maxubuffer", "bufferwait", "cportrange",
                           "encodemime", "compressout", "compressin", "xforwardedfor", "via"})
    out += std::string("<") + name + ">" + f[name] + "</" + name + ">";
  return out + "</properties>";
}

void GeneralSectionTest::SetUp() {
  std::string error;
  ASSERT_EQ(sectionxml_load(source_dir() + "/etc/section.xml", &error), 1) << error;
  general = std::make_unique<GeneralSection>();
}

void GeneralSectionTest::TearDown() {
  general_section = nullptr;
}

void GeneralSectionTest::subscribe() {
  install_subsystems();
  general_section = general.get();
}

void GeneralSectionTest::load(const std::string& body) {
  std::string error;
  std::string path = dir.write("c.xml", "<quorvelin>" + body + "</quorvelin>");
  ASSERT_EQ(config_load(1, path, &error), 1) << error;
}

}  // namespace qvtest
