#include "web/load_save.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConfigTargetPath, PlainNamesInTheConfigurationsFolderOrWebUrlsToLoad) {
  const std::string config = "/etc/qv/quorvelin.xml";
  const struct {
    std::string name;
    ConfigTarget target;
    std::string path;  // empty: refused
  } cases[] = {
      {"backup.xml", ConfigTarget::save, "/etc/qv/backup.xml"},
      {"backup.xml", ConfigTarget::load, "/etc/qv/backup.xml"},
      {"..backup", ConfigTarget::save, "/etc/qv/..backup"},
      {"", ConfigTarget::save, ""},
      {".", ConfigTarget::save, ""},
      {"..", ConfigTarget::load, ""},
      {"../passwd", ConfigTarget::save, ""},
      {"/etc/passwd", ConfigTarget::save, ""},
      {"sub/file.xml", ConfigTarget::load, ""},
      {"a\\b", ConfigTarget::save, ""},
      {"line\nbreak", ConfigTarget::save, ""},
      {"c:file", ConfigTarget::save, ""},
      {"http://conf.example/q.xml", ConfigTarget::load, "http://conf.example/q.xml"},
      {"HTTPS://conf.example/q.xml", ConfigTarget::load, "HTTPS://conf.example/q.xml"},
      {"http://conf.example/q.xml", ConfigTarget::save, ""},
      {"http://", ConfigTarget::load, ""},
      {"http://a b", ConfigTarget::load, ""},
      {"ftp://conf.example/q.xml", ConfigTarget::load, ""},
      {"file:///etc/passwd", ConfigTarget::load, ""},
  };
  for (const auto& t : cases)
    EXPECT_EQ(config_target_path(t.name, config, t.target), t.path) << "[" << t.name << "]";
  // A configuration read from a URL has no folder to write into.
  EXPECT_EQ(config_target_path("a.xml", "http://conf.example/q.xml", ConfigTarget::save), "");
  EXPECT_EQ(config_target_path("a.xml", "", ConfigTarget::save), "");
  EXPECT_EQ(config_target_path("a.xml", "quorvelin.xml", ConfigTarget::save), "./a.xml");
}

}  // namespace
