/*
 * Exercises a cache section with one disk store across restarts, crashes, size limits, checksums,
 * concurrent readers, cleaning and browsing. start builds the configuration XML from a Settings
 * value and replaces any previous section, which is how a restart over the same store directory
 * and journal file is modelled. store writes one object through cache_open, add and cache_close,
 * and fetch reads one back through read_filebuf. SetUp saves the global max_mementries that one
 * test lowers, and TearDown restores it after dropping the section and draining the unlink queue.
 */
#include "cache/cache_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <thread>

#include "base/filebuf.h"
#include "config/xml.h"
#include "harness.h"

namespace {

// Size settings are written verbatim into the XML, so they keep unit suffixes such as 'K', 'M' and
// 'G'. checksum becomes 'true' or 'false' in the store element.
struct Settings {
  std::string memory_size = "64M";
  std::string memory_free_extra = "1M";
  std::string min_size = "0";
  std::string max_size = "16M";
  bool checksum = false;
  std::string size_limit = "64M";
  std::string clean_amount = "1M";
};

// Every head declares a Content-Length equal to the body and max-age=600, so objects stay fresh
// for a whole test. Any extra lines go before the blank line that ends the head.
std::string head_for(size_t body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) +
         "\r\nCache-Control: max-age=600\r\n" + extra + "\r\n";
}

class CacheSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    store_dir = dir.path() + "/store";
    ASSERT_EQ(mkdir(store_dir.c_str(), 0755), 0);
    // max_mementries is process-wide. Its value is saved here and restored in TearDown so one
    // test's limit does not carry into the next.
    saved_mementries = max_mementries;
  }
  void TearDown() override {
    cache.reset();
    cache_section = nullptr;
    max_mementries = saved_mementries;
    unlink_queue().drain();
  }

  // A new section loaded from the settings: a restart of the cache over the same store.
  void start(const Settings& s = {}) {
    cache.reset();
    cache_section = nullptr;
    pugi::xml_document doc;
    pugi::xml_node c = doc.append_child("quorvelin").append_child("cache");
    auto set = [&](pugi::xml_node n, const char* name, const std::string& v) {
      n.append_child(name).text().set(v.c_str());
    };
    set(c, "enabled", "true");
    set(c, "violations", "false");
    set(c, "memory_size", s.memory_size);
    set(c, "memory_free_extra", s.memory_free_extra);
    set(c, "min_size", s.min_size);
    set(c, "max_size", s.max_size);
    for (const char* zero : {"prefetch_window", "icp_port", "icp_timeout", "store_policy",
                             "journal_entries", "clean_interval"})
      set(c, zero, "0");
    // Between tests, only the store's size_limit, clean_amount and checksum vary. The directory is
    // always this fixture's store_dir.
    pugi::xml_node store = c.append_child("store");
    set(store, "enabled", "true");
    set(store, "comment", "");
    set(store, "profiles", "");
    set(store, "directory", store_dir);
    set(store, "size_limit", s.size_limit);
    set(store, "clean_amount", s.clean_amount);
    set(store, "checksum", s.checksum ? "true" : "false");
    pugi::xml_node rule = c.append_child("refresh");
    set(rule, "enabled", "true");
    set(rule, "comment", "");
    set(rule, "profiles", "");
    set(rule, "cache", "1");
    set(rule, "lm_minimum", "0");
    set(rule, "maximum_age", "86400");
    set(rule, "heuristic_maximum_age", "3600");
    set(rule, "lm_factor", "10");
    cache = std::make_unique<CacheSection>();
    cache_section = cache.get();
    cache->load(&doc, 1);
  }

  // Stores `body` under `key` as one writer would; true when the object was kept.
  bool store(const std::string& key, const std::string& body) {
    const std::string head = head_for(body.size());
    // CACHE_WRITING asks for an object to write into. A null return means the section refused the
    // key or the head, which the size-limit test relies on.
    CACHEMAP* o = cache->cache_open(nullptr, key, &head, CACHE_WRITING);
    if (o == nullptr) return false;
    bool ok = cache->add(o, body.data(), body.size()) == 0;
    cache->cache_close(o, true);
    return ok;
  }

  // The stored body of `key`, or nothing when the cache has no usable object for it.
  std::optional<std::string> fetch(const std::string& key) {
    // Flags 0 opens for reading only, and the object is closed with false. A failed read also
    // yields nullopt, so torn, truncated or checksum-failing objects all read as absent.
    CACHEMAP* o = cache->cache_open(nullptr, key, nullptr, 0);
    if (o == nullptr) return std::nullopt;
    Filebuf buf;
    bool ok = cache->read_filebuf(o, nullptr, &buf);
    cache->cache_close(o, false);
    if (!ok) return std::nullopt;
    return std::string(buf.data, static_cast<size_t>(buf.size));
  }

  // The journal file sits at the top of the store directory. The five-field test rewrites it
  // between restarts.
  std::string journal() { return qvtest::read_file(store_dir + "/journal"); }

  qvtest::TempDir dir;
  std::string store_dir;
  std::unique_ptr<CacheSection> cache;
  unsigned saved_mementries = 0;
};

TEST_F(CacheSectionTest, StoredObjectsComeBackAfterARestartFromTheirFiles) {
  start();
  const std::string body = qvtest::sample_text(200000);
  // graceful_exit before start is the orderly stop whose journal lets the next section find both
  // objects. Right after start, mem_objects is 0, so each fetch maps its object from its file.
  ASSERT_TRUE(store("http://a:80/big", body));
  ASSERT_TRUE(store("http://a:80/small", "tiny"));
  EXPECT_EQ(fetch("http://a:80/big"), body);
  cache->graceful_exit();
  start();
  EXPECT_EQ(cache->totals().mem_objects, 0u) << "nothing is mapped before it is asked for";
  EXPECT_EQ(fetch("http://a:80/big"), body);
  EXPECT_EQ(fetch("http://a:80/small"), "tiny");
  EXPECT_FALSE(fetch("http://a:80/never"));
}

TEST_F(CacheSectionTest, ObjectsStillBeingWrittenAtACrashAreDroppedWithTheirFiles) {
  start();
  ASSERT_TRUE(store("http://a:80/whole", "whole body"));
  const std::string head = head_for(100);
  // The torn object is opened for writing and given 4 of its declared 100 bytes. The section is
  // then destroyed without cache_close or graceful_exit.
  CACHEMAP* torn = cache->cache_open(nullptr, "http://a:80/torn", &head, CACHE_WRITING);
  ASSERT_NE(torn, nullptr);
  ASSERT_EQ(cache->add(torn, "half", 4), 0);
  const std::string torn_file = store_object_path(store_dir, "http://a:80/torn");
  EXPECT_TRUE(qvtest::file_exists(torn_file));
  // No close and no orderly stop: the journal is as a killed process left it.
  cache.reset();
  cache_section = nullptr;
  start();
  EXPECT_EQ(fetch("http://a:80/whole"), "whole body");
  EXPECT_FALSE(fetch("http://a:80/torn"));
  // The dropped object's file goes through the unlink queue, so it disappears only once the queue
  // is drained.
  unlink_queue().drain();
  EXPECT_FALSE(qvtest::file_exists(torn_file));
}

TEST_F(CacheSectionTest, AFileShorterThanItsJournalRecordIsNeverServed) {
  start();
  ASSERT_TRUE(store("http://a:80/x", std::string(5000, 'x')));
  cache->graceful_exit();
  // Cutting the object's file to 3000 bytes, less than the 5000-byte body alone, leaves it shorter
  // than its journal record. The restarted section must not serve it.
  ASSERT_EQ(truncate(store_object_path(store_dir, "http://a:80/x").c_str(), 3000), 0);
  start();
  EXPECT_FALSE(fetch("http://a:80/x"));
}

TEST_F(CacheSectionTest, JournalLinesWithFiveFieldsOrGarbageAreHandled) {
  start();
  ASSERT_TRUE(store("http://a:80/five", "five fields"));
  cache->graceful_exit();
  // Keep only the first five fields of each record, and add lines that are not records.
  std::string cut;
  std::istringstream lines(journal());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    size_t pos = 0;
    // pos walks to the fifth tab, so substr keeps the first five fields. If a line has fewer tabs,
    // pos becomes npos and the whole line is kept.
    for (int tabs = 0; tabs < 5 && pos != std::string::npos; ++tabs) pos = line.find('\t', pos + 1);
    cut += line.substr(0, pos) + "\n";
  }
  // The rewritten journal starts with a line that is not a record and ends with a record of empty
  // fields. The restart must pass over both and still find the cut record.
  std::ofstream(store_dir + "/journal") << "garbage\n" << cut << "1\t\t\t\n";
  start();
  EXPECT_EQ(fetch("http://a:80/five"), "five fields");
}

TEST_F(CacheSectionTest, TooSmallObjectsLeaveAMarkerAndTooLargeOnesAreRefused) {
  Settings s;
  s.min_size = "100";
  s.max_size = "1K";
  start(s);
  // With min_size 100, a 1-byte body is written but then replaced by a marker. So fetch finds
  // nothing and a later open for writing is refused. A 5000-byte Content-Length exceeds max_size
  // 1K and is refused at open.
  EXPECT_TRUE(store("http://a:80/small", "x"));  // written, then marked
  EXPECT_FALSE(fetch("http://a:80/small"));
  const std::string again = head_for(1);
  EXPECT_EQ(cache->cache_open(nullptr, "http://a:80/small", &again, CACHE_WRITING), nullptr)
      << "the marker keeps the next response from being stored";
  const std::string big = head_for(5000);
  EXPECT_EQ(cache->cache_open(nullptr, "http://a:80/big", &big, CACHE_WRITING), nullptr);
}

TEST_F(CacheSectionTest, ChecksumsPassForSoundFilesAndCatchChangedOnes) {
  Settings s;
  s.checksum = true;
  start(s);
  ASSERT_TRUE(store("http://a:80/sum", "checked body"));
  cache->graceful_exit();
  start(s);
  EXPECT_EQ(fetch("http://a:80/sum"), "checked body");
  cache->graceful_exit();
  const std::string file = store_object_path(store_dir, "http://a:80/sum");
  std::string bytes = qvtest::read_file(file);
  // Flipping the low bit of the last byte changes the file's content but not its size, so only the
  // checksum can tell.
  bytes[bytes.size() - 1] ^= 1;
  std::ofstream(file, std::ios::binary) << bytes;
  start(s);
  EXPECT_FALSE(fetch("http://a:80/sum"));
}

TEST_F(CacheSectionTest, ReadersWaitForTheWriterAndGetTheWholeBody) {
  start();
  const std::string body = qvtest::sample_text(300000);
  const std::string head = head_for(body.size());
  CACHEMAP* o = cache->cache_open(nullptr, "http://a:80/slow", &head, CACHE_WRITING);
  ASSERT_NE(o, nullptr);
  std::vector<std::optional<std::string>> got(3);
  std::vector<std::thread> readers;
  // Three readers start while the object is still open for writing. Each fetch must end up with
  // all 300000 bytes.
  for (auto& slot : got) readers.emplace_back([&] { slot = fetch("http://a:80/slow"); });
  // 300000 is not a multiple of 7001: 42 full chunks make 294042 bytes, and min sizes the last add
  // to the remaining 5958.
  for (size_t at = 0; at < body.size(); at += 7001)
    ASSERT_EQ(cache->add(o, body.data() + at, std::min<size_t>(7001, body.size() - at)), 0);
  cache->cache_close(o, true);
  for (auto& t : readers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, body);
}

TEST_F(CacheSectionTest, CleaningDropsOldestMappingsDownToTheObjectLimit) {
  // With max_mementries 2000, the first 1999 objects stay mapped. The 2000th starts a cleaning
  // that leaves at most 500 mapped, while all 2000 stay on disk, so o0, the oldest, still reads
  // from its file. size_limit 1G keeps store cleaning from acting.
  max_mementries = 2000;
  Settings s;
  s.size_limit = "1G";
  start(s);
  for (int i = 0; i < 1999; ++i) ASSERT_TRUE(store("http://a:80/o" + std::to_string(i), "body"));
  EXPECT_EQ(cache->totals().mem_objects, 1999u);
  ASSERT_TRUE(store("http://a:80/o1999", "body"));  // the 2000th mapping starts a cleaning
  EXPECT_LE(cache->totals().mem_objects, 500u);
  EXPECT_EQ(cache->totals().objects, 2000u) << "disk objects only lose their mappings";
  EXPECT_EQ(fetch("http://a:80/o0"), "body");
}

TEST_F(CacheSectionTest, AFullStoreIsCleanedBelowItsLimit) {
  Settings s;
  // Forty 10000-byte bodies come to about 400K against a 200K limit, so cleaning must run during
  // the loop. The check allows the one object that crossed the limit plus 1024 bytes for its head.
  s.size_limit = "200K";
  s.clean_amount = "50K";
  start(s);
  const std::string body(10000, 'b');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store("http://a:80/f" + std::to_string(i), body));
  cache->graceful_exit();
  uint64_t bytes = 0;
  for (int i = 0; i < 40; ++i) {
    // Files that cleaning already removed fail stat and add nothing to the total.
    struct stat st {};
    if (stat(store_object_path(store_dir, "http://a:80/f" + std::to_string(i)).c_str(), &st) == 0)
      bytes += static_cast<uint64_t>(st.st_size);
  }
  // Over the limit by at most the object that crossed it.
  EXPECT_LE(bytes, 200u * 1024 + body.size() + 1024);
  EXPECT_TRUE(fetch("http://a:80/f39")) << "the newest objects stay";
}

// The browser's walk: every object once with its facts, and the ones it asks to drop gone
// afterwards, except one a connection still holds.
TEST_F(CacheSectionTest, BrowseShowsEveryObjectAndDropsOnlyThoseNobodyHolds) {
  start();
  ASSERT_TRUE(store("http://a:80/drop-me", "first"));
  ASSERT_TRUE(store("http://a:80/drop-held", "second body"));
  ASSERT_TRUE(store("http://b:80/keep", "third"));
  // held keeps a reader on drop-held while browse runs. Its users count is therefore 1, and the
  // invalidate returned for it is not carried out.
  CACHEMAP* held = cache->cache_open(nullptr, "http://a:80/drop-held", nullptr, 0);
  ASSERT_NE(held, nullptr);

  std::map<std::string, int> users;
  std::map<std::string, size_t> sizes;
  // The callback runs once per object and returns invalidate for keys containing '/drop', keep for
  // the rest. browse returns usage totals for memory and for each store.
  const CacheSection::Usage usage = cache->browse([&](const CacheSection::ObjectView& o) {
    users[o.key] = o.users;
    sizes[o.key] = o.size;
    EXPECT_TRUE(o.memory) << o.key;
    EXPECT_TRUE(o.disk) << o.key;
    EXPECT_GT(o.mtime, 0);
    return o.key.find("/drop") != std::string::npos ? CacheSection::BrowseAction::invalidate
                                                    : CacheSection::BrowseAction::keep;
  });
  EXPECT_EQ(users, (std::map<std::string, int>{{"http://a:80/drop-held", 1},
                                               {"http://a:80/drop-me", 0},
                                               {"http://b:80/keep", 0}}));
  // The reported size is head plus body: drop-me was stored with head_for(5), 'first' being 5
  // bytes long.
  EXPECT_EQ(sizes["http://a:80/drop-me"], head_for(5).size() + 5);
  EXPECT_EQ(usage.mem_objects, 3u);
  EXPECT_GT(usage.mem_bytes, 0u);
  ASSERT_EQ(usage.stores.size(), 1u);
  EXPECT_EQ(usage.stores[0].directory, store_dir);
  EXPECT_EQ(usage.stores[0].objects, 3u);

  // Closing held after the walk does not bring the invalidation back, so drop-held still reads.
  cache->cache_close(held, false);
  EXPECT_FALSE(fetch("http://a:80/drop-me")) << "dropped";
  EXPECT_TRUE(fetch("http://a:80/drop-held")) << "held while the walk ran: kept";
  EXPECT_EQ(fetch("http://b:80/keep"), "third");
  // Once the unlink queue drains, only the dropped object's file is gone.
  unlink_queue().drain();
  EXPECT_FALSE(qvtest::file_exists(store_object_path(store_dir, "http://a:80/drop-me")));
  EXPECT_TRUE(qvtest::file_exists(store_object_path(store_dir, "http://b:80/keep")));

  // A second walk must see exactly the two survivors. Sorting removes any dependence on the order
  // browse visits them.
  std::vector<std::string> seen;
  cache->browse([&](const CacheSection::ObjectView& o) {
    seen.push_back(o.key);
    return CacheSection::BrowseAction::keep;
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"http://a:80/drop-held", "http://b:80/keep"}));
}

}  // namespace
