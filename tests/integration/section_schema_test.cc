// Every section's field table checked against the shipped schema, with every subsystem installed
// as the daemon installs them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "auth/auth.h"
#include "cache/cache.h"
#include "config/config.h"
#include "config/field_table.h"
#include "config/xml.h"
#include "harness.h"
#include "http/http.h"
#include "net/net.h"
#include "policy/policy.h"
#include "threats/threats.h"
#include "upstream/upstream.h"

namespace {

// Every field section.xml gives a section is bound by that section's table: a field added to the
// schema that no code reads, or one the code reads under another name, shows here.
TEST(FieldTableCoverage, EverySectionBindsEveryFieldTheSchemaGivesIt) {
  std::string error;
  ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
  config_install();
  net_install();
  http_install();
  auth_install();
  policy_install();
  cache_install();
  threats_install();
  upstream_install();
  sections_create();

  std::set<std::string> described;
  for (pugi::xml_node node : sectionxml.document_element().children()) {
    if (node.type() != pugi::node_element) continue;
    described.insert(node.name());
    EXPECT_EQ(Section::map.count(node.name()), 1u) << node.name() << " has no section";
  }
  for (const auto& [name, section] : Section::map) {
    if (!described.count(name)) continue;
    auto covered = [&](const std::string& where, const FieldVector& prototype) {
      const FieldSchema* bound = section->fields_bound(where);
      if (prototype.empty()) return;
      ASSERT_NE(bound, nullptr) << name << "/" << where << " binds nothing";
      for (const Field& f : prototype)
        EXPECT_TRUE(bound->binds(f.name)) << name << "/" << where << "/" << f.name << " unbound";
      EXPECT_EQ(bound->check(prototype), "") << name << "/" << where;
    };
    covered("global", section->global_fields);
    for (const Subsection& sub : section->subsections) covered(sub.name, sub.fields);
  }
  EXPECT_TRUE(described.count("access") && described.count("cache")) << "section.xml not read";
}

}  // namespace
