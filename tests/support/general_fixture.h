// What the tests of the general section's settings share, wherever the unit that acts on a
// setting lives: the section file loaded, a general section owned by the test, and loading a
// configuration written into a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "config/general.h"
#include "harness.h"

namespace qvtest {

// One rule element of the general section: every field at a neutral value unless overridden.
std::string general_rule(const std::map<std::string, std::string>& overrides);

class GeneralSectionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The units that act on the section's values (TLS, the head reader) hear of each load
  // through their subscriptions, as in the daemon; the section also becomes the daemon's one.
  void subscribe();
  // Loads a configuration holding `body` inside the root element; fails the test when it does
  // not load.
  void load(const std::string& body);

  TempDir dir;
  std::unique_ptr<GeneralSection> general;
};

}  // namespace qvtest
