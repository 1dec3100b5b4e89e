#include "http/interface_pages.h"

#include <gtest/gtest.h>

namespace {

void page_a(Filebuf*, CGIMap&, CONNECTION_T*) {}
void page_b(Filebuf*, CGIMap&, CONNECTION_T*) {}

TEST(InterfacePagesTest, KeepsPagesInTheOrderAddedAndRefusesMalformedOnes) {
  interface_pages_clear();
  EXPECT_TRUE(interface_page_add({.name = "/stats",
                                  .label = "Statistics",
                                  .handler = page_a,
                                  .row = MenuRow::status,
                                  .subsystem = "stats"}));
  EXPECT_TRUE(interface_page_add({.name = "/stats",
                                  .label = "",
                                  .handler = page_b,
                                  .row = MenuRow::none,
                                  .subsystem = "web"}));
  EXPECT_FALSE(interface_page_add({.name = "stats",
                                   .label = "Statistics",
                                   .handler = page_a,
                                   .row = MenuRow::status,
                                   .subsystem = "stats"}));
  EXPECT_FALSE(interface_page_add({.name = "/log",
                                   .label = "View log entries",
                                   .handler = nullptr,
                                   .row = MenuRow::status,
                                   .subsystem = "web"}));
  EXPECT_FALSE(interface_page_add({.name = "",
                                   .label = "Nothing",
                                   .handler = page_a,
                                   .row = MenuRow::none,
                                   .subsystem = "web"}));
  const auto& pages = interface_pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].handler, &page_a);
  EXPECT_EQ(pages[1].handler, &page_b);
  EXPECT_EQ(pages[1].subsystem, "web");
  interface_pages_clear();
  EXPECT_TRUE(interface_pages().empty());
}

}  // namespace
