/*
 * Checks dnscache_list, the snapshot of the DNS cache. Each live entry appears once with its name,
 * stored address text and resolution time, in bucket order. Entries that were forgotten or cleaned
 * out are absent. Entries go in directly through dnscache_store or through a real look-up with
 * net_dns.
 */
#include "net/dns_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "base/hash.h"
#include "net/network.h"

namespace {

class DnsCacheTest : public ::testing::Test {
 protected:
  // Init runs before clear, and clearing in both SetUp and TearDown means no test sees entries
  // left by another.
  void SetUp() override {
    dnscache_init();
    dnscache_clear();
  }
  void TearDown() override { dnscache_clear(); }
};

TEST_F(DnsCacheTest, ListingIsEmptyForAnEmptyCache) {
  EXPECT_TRUE(dnscache_list().empty());
}

// The listing walks the buckets in order, so names that land in one bucket come out in the
// order they were stored, and every name comes with its own addresses and time.
TEST_F(DnsCacheTest, ListingHoldsEveryEntryInBucketOrder) {
  const time_t now = std::time(nullptr);
  const std::vector<std::string> names = {"b.example", "a.example", "c.example", "d.example"};
  for (size_t i = 0; i < names.size(); ++i)
    dnscache_store(names[i], "10.0.0." + std::to_string(i) + ",::" + std::to_string(i),
                   now - static_cast<time_t>(i));
  dnscache_store("a.example", "192.0.2.99", now);  // another resolution keeps the addresses

  const std::vector<DnsCacheListing> listing = dnscache_list();
  ASSERT_EQ(listing.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto found = std::find_if(listing.begin(), listing.end(),
                              [&](const DnsCacheListing& e) { return e.name == names[i]; });
    ASSERT_NE(found, listing.end()) << names[i];
    EXPECT_EQ(found->addresses, "10.0.0." + std::to_string(i) + ",::" + std::to_string(i));
    // The second store of a.example may restamp it, so only the other names have their times
    // checked.
    if (names[i] != "a.example") {
      EXPECT_EQ(found->resolved, now - static_cast<time_t>(i));
    }
  }
  // Adjacent entries must have non-decreasing bucket numbers from hash_key with the same bucket
  // count, which is what walking the buckets in order yields, whatever order the names were stored
  // in.
  for (size_t i = 1; i < listing.size(); ++i)
    EXPECT_LE(hash_key(DNS_CACHE_BUCKETS, listing[i - 1].name.c_str()),
              hash_key(DNS_CACHE_BUCKETS, listing[i].name.c_str()))
        << listing[i - 1].name << " before " << listing[i].name;
}

// A name the resolver answered is listed with the addresses it resolved to.
TEST_F(DnsCacheTest, ListingShowsAResolvedName) {
  const AddressList addresses = net_dns("localhost");
  ASSERT_FALSE(addresses.empty());
  const std::vector<DnsCacheListing> listing = dnscache_list();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, "localhost");
  // Only the prefix is compared because the cached text may join several addresses with commas,
  // with the first one leading.
  EXPECT_EQ(listing[0].addresses.substr(0, addresses.front().text().size()),
            addresses.front().text());
  EXPECT_LE(std::time(nullptr) - listing[0].resolved, 5);
}

TEST_F(DnsCacheTest, ListingLeavesOutForgottenAndCleanedEntries) {
  const time_t now = std::time(nullptr);
  dnscache_store("kept.example", "192.0.2.1", now);
  dnscache_store("forgotten.example", "192.0.2.2", now);
  // Stamped ten seconds past the lifetime, so dnscache_clean(nullptr) drops it while the entry
  // stamped now survives.
  dnscache_store("stale.example", "192.0.2.3", now - DNS_CACHE_TTL - 10);
  dnscache_forget("forgotten.example");
  dnscache_clean(nullptr);
  const std::vector<DnsCacheListing> listing = dnscache_list();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, "kept.example");
}

}  // namespace
