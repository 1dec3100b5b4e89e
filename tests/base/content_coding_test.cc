#include "base/content_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ContentCoding, NamesTheProxyCanUndo) {
  EXPECT_EQ(content_coding_of("gzip"), ContentCoding::gzip);
  EXPECT_EQ(content_coding_of("X-GZip"), ContentCoding::gzip);
  EXPECT_EQ(content_coding_of("Deflate"), ContentCoding::deflate);
  EXPECT_EQ(content_coding_of("identity"), ContentCoding::identity);
  for (const char* other : {"br", "zstd", "compress", "x-compress", "gzip2", "", "*"})
    EXPECT_EQ(content_coding_of(other), ContentCoding::other) << other;
}

TEST(ContentCoding, ContentEncodingListsTheCodingsInTheOrderApplied) {
  EXPECT_EQ(content_codings("deflate, gzip"), (std::vector<std::string_view>{"deflate", "gzip"}));
  EXPECT_EQ(content_codings(" br ,, identity"), (std::vector<std::string_view>{"br", "identity"}));
  EXPECT_TRUE(content_codings("").empty());
  EXPECT_TRUE(content_codings(" , ").empty());
}

TEST(ContentCoding, WhatAnAcceptEncodingAllows) {
  struct Case {
    const char* accept;
    const char* coding;
    bool allowed;
  };
  const Case cases[] = {
      {"gzip, deflate, br, zstd", "br", true},
      {"gzip, deflate", "br", false},
      {"x-gzip", "gzip", true},
      {"gzip", "x-gzip", true},
      {"GZIP", "gzip", true},
      {"gzip;q=0", "gzip", false},
      {"gzip; q=0.000", "gzip", false},
      {"gzip;Q=0.5", "gzip", true},
      {"gzip;q=0.001", "gzip", true},
      {"gzip;q=none", "gzip", false},
      {"gzip;level=1", "gzip", true},
      // A wildcard covers what is not named.
      {"*", "br", true},
      {"*;q=0.1, br;q=0", "br", false},
      {"*;q=0", "gzip", false},
      // identity is acceptable unless refused by name or by a wildcard.
      {"", "identity", true},
      {"gzip", "identity", true},
      {"identity;q=0", "identity", false},
      {"*;q=0", "identity", false},
      {"*;q=0, identity", "identity", true},
      // Without the field nothing but identity is taken for granted.
      {"", "gzip", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_encoding_allows(c.accept, c.coding), c.allowed)
        << "'" << c.accept << "' " << c.coding;
  }
}

TEST(ContentCoding, NarrowingKeepsTheClientsOwnChoiceOfWhatTheProxyCanUndo) {
  struct Case {
    const char* accept;
    const char* narrowed;
  };
  const Case cases[] = {
      {"gzip, deflate, br, zstd", "gzip, deflate"},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", "gzip;q=0.8"},
      {"x-gzip, compress", "x-gzip"},
      {"deflate;q=0.5, identity;q=0.1", "deflate;q=0.5, identity;q=0.1"},
      {"gzip;q=0, br", "identity"},
      {"br, zstd", "identity"},
      {"", "identity"},
      {"gzip", "gzip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_encoding_narrowed(c.accept), c.narrowed) << c.accept;
  }
}

}  // namespace
