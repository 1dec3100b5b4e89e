// The section editor over every section the daemon builds, loaded with the sample configuration:
// its pages are valid HTML, and a form submitted as it was shown changes no value. Sections are
// built in this process, as the daemon's start-up builds them, so that every field type and
// every schema text of the shipped files goes through the editor.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "cache/cache.h"
#include "config/section.h"
#include "config/section_editor.h"
#include "config/xml.h"
#include "harness.h"
#include "html_check.h"
#include "html_form.h"
#include "threats/threats.h"

namespace {

class RealSections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    qvtest::install_subsystems();
    cache_install();
    threats_install();
    sections_create();
    pugi::xml_document doc;
    ASSERT_TRUE(qvtest::sample_config_load(doc));
    static qvtest::TempDir dir;
    const std::string path = dir.file("sample.xml");
    ASSERT_TRUE(doc.save_file(path.c_str()));
    ASSERT_EQ(config_load(3, path, &error), 1) << error;
  }

  static std::string page(const CGIMap& parameters) {
    Filebuf out;
    section_editor_page(&out, parameters);
    return std::string(out.view());
  }

  // What the editor reaches of every section: (section, subsection, ids of its items).
  struct Part {
    std::string section;
    std::string subsection;
    std::vector<int> ids;
  };
  static std::vector<Part> parts() {
    std::vector<Part> out;
    for (const auto& [name, section] : Section::map) {
      Section::ReadGuard guard(*section);
      for (const Subsection& sub : section->subsections) {
        if (!sub.enabled) continue;
        Part part{name, sub.name, {}};
        for (const Item& item : sub.items) part.ids.push_back(item.id);
        out.push_back(part);
      }
    }
    return out;
  }

  // Every value of a section as the configuration file would carry it.
  static std::string saved(Section& section) {
    pugi::xml_document doc;
    doc.append_child("quorvelin");
    section.save(&doc);
    std::ostringstream out;
    doc.save(out);
    return out.str();
  }
};

TEST_F(RealSections, EveryPageOfEverySectionIsValidHtml) {
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "the HTML checker is not installed";
  auto document = [](const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>t</title>"
           "</head><body>\n" +
           body + "</body></html>\n";
  };
  std::vector<std::string> pages = {document(page({{"token", "t"}}))};
  std::vector<std::string> names = {"the section list"};
  for (const auto& entry : Section::map) {
    pages.push_back(document(page({{"token", "t"}, {"section", entry.first}})));
    names.push_back(entry.first);
  }
  for (const Part& part : parts()) {
    pages.push_back(document(page({{"token", "t"},
                                   {"section", part.section},
                                   {"subsection", part.subsection},
                                   {"dialog", "show"}})));
    names.push_back(part.section + "/" + part.subsection + " add");
    if (part.ids.empty()) continue;
    pages.push_back(document(page({{"token", "t"},
                                   {"section", part.section},
                                   {"subsection", part.subsection},
                                   {"dialog", "show"},
                                   {"id", std::to_string(part.ids.front())}})));
    names.push_back(part.section + "/" + part.subsection + " edit");
  }
  std::vector<std::string> problems = qvtest::html_problems(pages);
  std::string report;
  for (const std::string& p : problems) {
    // "pageN.html: ..." names the page by its index.
    const size_t index = std::stoul(p.substr(4, p.find('.') - 4));
    report += names.at(index) + ": " + p + "\n";
  }
  EXPECT_TRUE(problems.empty()) << report;
}

// Every entry's edit dialog and every global form, submitted as shown, leave the section as it
// was: no value of the sample configuration is lost or changed on its way through a widget.
TEST_F(RealSections, FormsSubmittedAsShownChangeNoValue) {
  for (const auto& [name, section] : Section::map) {
    SCOPED_TRACE(name);
    const std::string before = saved(*section);
    CGIMap global = qvtest::form_submission(page({{"section", name}}));
    if (global["action"] == "global") {
      StringList errors = section->interface_action(global);
      EXPECT_TRUE(errors.empty()) << errors.front();
    }
    EXPECT_EQ(saved(*section), before) << "global form";
  }
  size_t edited = 0;
  for (const Part& part : parts()) {
    Section& section = *Section::map.at(part.section);
    const std::string before = saved(section);
    for (int id : part.ids) {
      SCOPED_TRACE(part.section + "/" + part.subsection + " " + std::to_string(id));
      CGIMap form = qvtest::form_submission(page({{"section", part.section},
                                                  {"subsection", part.subsection},
                                                  {"dialog", "show"},
                                                  {"id", std::to_string(id)}}));
      ASSERT_EQ(form["action"], "edit");
      StringList errors = section.interface_action(form);
      EXPECT_TRUE(errors.empty()) << errors.front();
      ++edited;
    }
    EXPECT_EQ(saved(section), before) << part.section << "/" << part.subsection;
  }
  EXPECT_GT(edited, 10u) << "the sample configuration's entries were not loaded";
}

}  // namespace
