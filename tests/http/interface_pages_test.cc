#include "http/interface_pages.h"

#include <gtest/gtest.h>

namespace {

void page_a(Filebuf*, CGIMap&, CONNECTION_T*) {}
void page_b(Filebuf*, CGIMap&, CONNECTION_T*) {}

TEST(InterfacePagesTest, KeepsPagesInTheOrderAddedAndRefusesMalformedOnes) {
  interface_pages_clear();
  EXPECT_TRUE(interface_page_add({"/stats", "Statistics", page_a, MenuRow::status, "stats"}));
  EXPECT_TRUE(interface_page_add({"/stats", "", page_b, MenuRow::none, "web"}));
  EXPECT_FALSE(interface_page_add({"stats", "Statistics", page_a, MenuRow::status, "stats"}));
  EXPECT_FALSE(interface_page_add({"/log", "View log entries", nullptr, MenuRow::status, "web"}));
  EXPECT_FALSE(interface_page_add({"", "Nothing", page_a, MenuRow::none, "web"}));
  const auto& pages = interface_pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].handler, &page_a);
  EXPECT_EQ(pages[1].handler, &page_b);
  EXPECT_EQ(pages[1].subsystem, "web");
  interface_pages_clear();
  EXPECT_TRUE(interface_pages().empty());
}

}  // namespace
