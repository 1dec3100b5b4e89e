#include "cache/store.h"

#include <gtest/gtest.h>

#include "base/md5.h"
#include "config/section.h"

namespace {

constexpr uint64_t kGB = 1000ull * 1000 * 1000;

std::unique_ptr<Store> store_of(const std::string& directory, uint64_t limit, uint64_t used,
                                const std::string& profiles = "") {
  FieldVector f;
  f.emplace_back(true, "enabled", "", "", "true", Field::BOOL, false);
  f.emplace_back(true, "comment", "", "", "", Field::STRING, false);
  f.emplace_back(true, "profiles", "", "", "", Field::STRING_LIST, false);
  f.emplace_back(true, "directory", "", "", directory, Field::STRING, false);
  f.emplace_back(true, "size_limit", "", "", std::to_string(limit), Field::LONG_FILE_SIZE, false);
  f.emplace_back(true, "clean_amount", "", "", "0", Field::FILE_SIZE, false);
  f.emplace_back(true, "checksum", "", "", "false", Field::BOOL, false);
  auto store = std::make_unique<Store>(f);
  store->used = used;
  if (!profiles.empty()) store->profiles = StringList(profiles, ',');
  return store;
}

TEST(StoreChoose, PolicyPicksFewestBytesOrSmallestShare) {
  std::vector<std::unique_ptr<Store>> stores;
  stores.push_back(store_of("/a", 2 * kGB, 1 * kGB));
  stores.push_back(store_of("/b", 10 * kGB, 3 * kGB));
  EXPECT_EQ(store_choose(stores, 0, nullptr), stores[0].get());
  EXPECT_EQ(store_choose(stores, 1, nullptr), stores[1].get());
  EXPECT_EQ(store_choose(stores, 7, nullptr), nullptr);
}

TEST(StoreChoose, UnusableAndUnselectedStoresAreSkippedAndFullOnesMarked) {
  std::vector<std::unique_ptr<Store>> stores;
  stores.push_back(store_of("", 2 * kGB, 0));               // no directory
  stores.push_back(store_of("/b", 0, 0));                   // no limit
  stores.push_back(store_of("/c", 1 * kGB, 2 * kGB));       // over its limit: still eligible
  stores.push_back(store_of("/d", 9 * kGB, 0, "special"));  // only for "special" requests
  StringList plain;
  EXPECT_EQ(store_choose(stores, 0, &plain), stores[2].get());
  EXPECT_TRUE(stores[2]->full);
  StringList special("special", ',');
  EXPECT_EQ(store_choose(stores, 0, &special), stores[3].get());
}

TEST(StorePaths, FileNamesComeFromHashesOfTheKeyOnly) {
  const std::string key = "http://example.org:80/../../etc/passwd?x=/..";
  const std::string path = store_object_path("/var/cache/q", key);
  char digest[MD5_HEX_SIZE];
  md5_buffer(key.data(), key.size(), digest);
  ASSERT_EQ(path.size(), std::string("/var/cache/q/").size() + 2 + 1 + 32);
  EXPECT_EQ(path.rfind("/var/cache/q/", 0), 0u);
  EXPECT_EQ(path.substr(path.size() - 32), digest);
  EXPECT_EQ(path.find(".."), std::string::npos);
  EXPECT_EQ(store_bucket_path("/s", key) + "/" + digest, store_object_path("/s", key));
}

TEST(StorePaths, RelativeFoldersAreTakenFromTheConfigurationFolder) {
  EXPECT_EQ(store_directory_resolve("/abs/store", "/etc/q/quorvelin.xml"), "/abs/store");
  EXPECT_EQ(store_directory_resolve("../build/cache", "/src/q/etc/quorvelin.xml"),
            "/src/q/etc/../build/cache");
  EXPECT_EQ(store_directory_resolve("", "/etc/q/quorvelin.xml"), "");
}

}  // namespace
