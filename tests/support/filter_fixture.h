// What the URL-filter and MIME-filter section tests share: both sections have the same shape (an
// enabled switch, the order of allow and deny rules, a template for their refusal page) and
// refuse with a page from the template section, so each test loads the section file, owns a
// template section and a connection record, and writes its section into a configuration file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connection_fixture.h"
#include "harness.h"
#include "http/templates.h"

namespace qvtest {

class FilterSectionTest : public ::testing::Test {
 protected:
  // The section file, a template section the refusals read, a fresh connection from 127.0.0.1.
  void SetUp() override;
  void TearDown() override;

  // Loads a configuration holding only the section `element` (url-filtering, mime-filtering)
  // with these settings and `rules`; fails the test when it does not load.
  void load_section(const std::string& element, bool allow_first, const std::string& rules,
                    bool enabled, const std::string& section_template);
  // The message of a load of the section `element` with `rules` (deny rules first, enabled) that
  // is refused; fails the test when it loads.
  std::string load_refusal(const std::string& element, const std::string& rules);

  TempDir dir;
  std::unique_ptr<TemplateSection> templates;
  Connection c;
};

}  // namespace qvtest
