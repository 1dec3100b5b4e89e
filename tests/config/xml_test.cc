#include "config/xml.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/section.h"
#include "core/options.h"
#include "harness.h"

namespace {

const char* const kSchema = R"(<section>
  <alpha>
    <comment>Alpha</comment><desc>First test section</desc>
    <global>
      <level n="0"><comment>Level</comment><value>1</value><type>INT</type><desc/></level>
    </global>
    <template>
      <pair>
        <a n="0"><comment>A</comment><value>0</value><type>INT</type><desc/></a>
        <b n="1"><comment>B</comment><value>0</value><type>INT</type><desc/></b>
        <on n="2"><comment>On</comment><value>true</value><type>BOOL</type><desc/></on>
      </pair>
    </template>
    <subsection>
      <entry><comment>Entry</comment><template>pair</template><desc>Pairs</desc></entry>
    </subsection>
  </alpha>
  <beta>
    <comment>Beta</comment><desc>Second test section</desc>
    <global>
      <name n="0"><comment>Name</comment><value>none</value><type>STRING</type><desc/></name>
      <port n="1"><comment>Port</comment><value>80</value><type>PORT_RANGE_LIST</type><desc/></port>
    </global>
  </beta>
</section>)";

// Keeps a derived sum of its items, rebuilt by update(), so readers can see
// whether items and derived data always agree.
class TestSection : public Section {
 public:
  explicit TestSection(const char* name) : Section(name, 0) {}
  void update() override {
    sum = 0;
    for (const auto& sub : subsections)
      for (const auto& item : sub.items) sum += item.fields[0].int_value;
  }
  std::vector<int> values(size_t field) {
    ReadGuard guard(*this);
    std::vector<int> out;
    for (const auto& item : subsections.at(0).items) out.push_back(item.fields[field].int_value);
    return out;
  }
  std::vector<int> ids() {
    ReadGuard guard(*this);
    std::vector<int> out;
    for (const auto& item : subsections.at(0).items) out.push_back(item.id);
    return out;
  }
  int sum = 0;
};

std::string entries(int count, int value) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += "<entry><a>" + std::to_string(value) + "</a><b>" + std::to_string(value) +
           "</b><on>true</on></entry>";
  return out;
}

std::string config(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<quorvelin>" + body + "</quorvelin>\n";
}

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sectionxml.load_string(kSchema));
    alpha = std::make_unique<TestSection>("alpha");
    beta = std::make_unique<TestSection>("beta");
  }
  std::string write(const std::string& name, const std::string& body) {
    return dir.write(name, config(body));
  }

  qvtest::TempDir dir;
  std::unique_ptr<TestSection> alpha;
  std::unique_ptr<TestSection> beta;
};

int g_alpha_builds = 0;
int g_beta_builds = 0;

TEST(SectionRegistration, TheLoaderBuildsWhatWasRegisteredOnceEachInOrder) {
  std::vector<std::string> order;
  static std::vector<std::string>* built = nullptr;
  built = &order;
  section_register("registered-alpha", [] {
    ++g_alpha_builds;
    built->push_back("alpha");
  });
  section_register("registered-beta", [] {
    ++g_beta_builds;
    built->push_back("beta");
  });
  // The same name again is ignored: one section per name.
  section_register("registered-alpha", [] { built->push_back("second alpha"); });
  sections_create();
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "beta"}));
  // Created sections are not built twice.
  sections_create();
  EXPECT_EQ(g_alpha_builds, 1);
  EXPECT_EQ(g_beta_builds, 1);
  built = nullptr;
}

TEST_F(XmlTest, ModeZeroAppendsItemsAnyOtherModeReplacesThem) {
  std::string path = write("c.xml", "<alpha>" + entries(2, 4) + "</alpha>");
  ASSERT_EQ(config_load(0, path), 1);
  ASSERT_EQ(config_load(0, path), 1);
  EXPECT_EQ(alpha->values(0).size(), 4u);
  EXPECT_EQ(alpha->sum, 16);
  std::vector<int> before = alpha->ids();
  ASSERT_EQ(config_load(1, path), 1);
  ASSERT_EQ(config_load(1, path), 1);
  std::vector<int> after = alpha->ids();
  ASSERT_EQ(after.size(), 2u);
  for (int id : after) EXPECT_EQ(std::count(before.begin(), before.end(), id), 0);
}

TEST_F(XmlTest, AnAbsentSectionKeepsItsValues) {
  ASSERT_EQ(config_load(1, write("1.xml", "<alpha><level>5</level>" + entries(3, 2) +
                                              "</alpha><beta><name>kept</name></beta>")),
            1);
  ASSERT_EQ(config_load(1, write("2.xml", "<alpha><level>6</level></alpha>")), 1);
  EXPECT_EQ(beta->global_fields[0].text, "kept");
  EXPECT_EQ(alpha->global_fields[0].int_value, 6);
  EXPECT_TRUE(alpha->values(0).empty());
}

TEST_F(XmlTest, SaveKeepsForeignContentRegeneratesSectionsAndRoundTrips) {
  std::string path = dir.write("c.xml", R"(<?xml version="1.0"?>
<!-- kept comment -->
<quorvelin>
  <alpha><level>7</level><stray>lost</stray>)" +
                                            entries(2, 3) + R"(</alpha>
  <extra><x>1</x></extra>
</quorvelin>
)");
  ASSERT_EQ(config_load(1, path), 1);
  ASSERT_TRUE(config_save(path));
  pugi::xml_document saved;
  ASSERT_TRUE(saved.load_file(path.c_str(), pugi::parse_default | pugi::parse_comments));
  EXPECT_STREQ(saved.first_child().value(), " kept comment ");
  pugi::xml_node root = saved.child("quorvelin");
  EXPECT_STREQ(root.child("extra").child("x").text().get(), "1");
  EXPECT_FALSE(root.child("alpha").child("stray"));
  // beta was not in the file: appended after everything else.
  EXPECT_STREQ(root.last_child().name(), "beta");
  EXPECT_STREQ(root.child("beta").child("name").text().get(), "none");

  alpha->global_fields[0].int_value = 0;
  ASSERT_EQ(config_load(1, path), 1);
  EXPECT_EQ(alpha->global_fields[0].int_value, 7);
  EXPECT_EQ(alpha->values(1), (std::vector<int>{3, 3}));
}

TEST_F(XmlTest, ARuntimeLoadWithABadValueIsRefusedWhole) {
  std::string good = write("good.xml", "<alpha><level>2</level>" + entries(2, 1) +
                                           "</alpha><beta><port>443</port></beta>");
  ASSERT_EQ(config_load(1, good), 1);
  // alpha comes first in the registry and is valid: it must not be applied
  // while beta is refused.
  std::string bad = write("bad.xml", "<alpha><level>9</level>" + entries(5, 8) +
                                         "</alpha><beta><port>443,99999</port></beta>");
  std::string error;
  EXPECT_EQ(config_load(1, bad, &error), 0);
  EXPECT_EQ(error,
            "flawed XML file, section beta, element : port must be a port range list (see "
            "manual), but it is given value 443,99999");
  EXPECT_EQ(alpha->global_fields[0].int_value, 2);
  EXPECT_EQ(alpha->values(0), (std::vector<int>{1, 1}));
  EXPECT_TRUE(beta->global_fields[1].port_ranges.has(443));
  EXPECT_FALSE(beta->global_fields[1].port_ranges.has(80));

  std::string item_bad =
      write("item.xml", "<alpha><entry><a>1</a><b>x</b><on>true</on></entry></alpha>");
  EXPECT_EQ(config_load(1, item_bad, &error), 0);
  EXPECT_EQ(error,
            "flawed XML file, section alpha, element entry: b must be an integer, but it is given "
            "value x");

  // The held document is still the good one.
  std::string out = dir.file("out.xml");
  ASSERT_TRUE(config_save(out));
  EXPECT_EQ(qvtest::read_file(out).find("99999"), std::string::npos);
}

TEST_F(XmlTest, UnreadableOrForeignFilesAreRefusedWithTheReason) {
  ASSERT_EQ(config_load(1, write("good.xml", "<alpha><level>3</level></alpha>")), 1);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.file("missing.xml"), "missing.xml: No such file or directory"},
      {dir.write("broken.xml", "<quorvelin>\n<alpha>\n<level>4</level>\n</quorvelin>\n"),
       "broken.xml: Start-end tags mismatch at line 4"},
      {dir.write("empty.xml", ""), "empty.xml: No document element found at line 1"},
      {dir.write("other.xml", "<config><alpha><level>4</level></alpha></config>"),
       "other.xml: the root element is not quorvelin"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(config_load(1, c.path, &error), 0) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  EXPECT_EQ(alpha->global_fields[0].int_value, 3);
}

TEST_F(XmlTest, ReadersAlwaysSeeACompleteConfiguration) {
  std::string five = write("five.xml", "<alpha>" + entries(5, 1) + "</alpha>");
  std::string three = write("three.xml", "<alpha>" + entries(3, 2) + "</alpha>");
  ASSERT_EQ(config_load(1, five), 1);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  auto reader = [&] {
    while (!done.load()) {
      // Workers pause between requests; without a pause three spinning
      // readers on a small machine can hold a reader-preferring lock for
      // seconds.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      Section::ReadGuard guard(*alpha);
      const auto& items = alpha->subsections[0].items;
      int value = items.empty() ? 0 : items.front().fields[0].int_value;
      bool whole = (value == 1 && items.size() == 5) || (value == 2 && items.size() == 3);
      for (const auto& item : items)
        whole = whole && item.fields[0].int_value == value && item.fields[1].int_value == value;
      whole = whole && alpha->sum == value * static_cast<int>(items.size());
      if (!whole) ++torn;
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  // Enough loads, and enough reads overlapping them.
  for (int i = 0; i < 100 || (reads.load() < 300 && i < 100000); ++i)
    ASSERT_EQ(config_load(1, i % 2 ? five : three), 1);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(reads.load(), 300);
}

bool saved_with(const std::string& path, const std::function<void()>& hostile) {
  hostile();
  return config_save(path);
}

TEST_F(XmlTest, AFailedSaveLeavesTheOldFileWhole) {
  std::string path = write("c.xml", "<alpha><level>1</level>" + entries(20, 1) + "</alpha>");
  ASSERT_EQ(config_load(1, path), 1);
  ASSERT_TRUE(config_save(path));
  const std::string old = qvtest::read_file(path);
  ASSERT_EQ(
      config_load(1, write("new.xml", "<alpha><level>2</level>" + entries(40, 2) + "</alpha>")), 1);
  std::filesystem::remove(dir.file("new.xml"));

  struct Case {
    const char* what;
    std::function<void()> hostile;
  } cases[] = {
      {"file size limit reached half-way",
       [] {
         signal(SIGXFSZ, SIG_IGN);
         rlimit limit{200, 200};
         setrlimit(RLIMIT_FSIZE, &limit);
       }},
      {"read-only directory",
       [this] {
         chmod(dir.path().c_str(), 0555);
         if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(9);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(std::exit(saved_with(path, c.hostile) ? 0 : 3), ::testing::ExitedWithCode(3), "")
        << c.what;
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(qvtest::read_file(path), old) << c.what;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"c.xml"}) << c.what;
  }
  ASSERT_TRUE(config_save(path));
  EXPECT_NE(qvtest::read_file(path).find("<level>2</level>"), std::string::npos);
}

TEST_F(XmlTest, SaveReplacesTheTargetOfASymbolicLinkAndKeepsItsMode) {
  std::string real = write("real.xml", "<alpha><level>4</level></alpha>");
  chmod(real.c_str(), 0640);
  std::string link = dir.file("link.xml");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(config_load(1, link), 1);
  ASSERT_TRUE(config_save(link));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(qvtest::read_file(real).find("<beta>"), std::string::npos);
}

TEST(ConfigName, AColonBetweenTwoPartsMakesAUrl) {
  struct Case {
    const char* name;
    bool url;
  } cases[] = {
      {"http://host/c.xml", true},
      {"/etc/a:b.xml", true},
      {"a::b", true},
      {"/etc/quorvelin.xml", false},
      {"c.xml:", false},
      {":c.xml", false},
      {"::", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config_is_url(c.name), c.url) << c.name;
}

int fetch_status = 200;
std::string fetch_body;
std::string fetched_url;
int test_fetch(const std::string& url, std::string* body) {
  fetched_url = url;
  *body = fetch_body;
  return fetch_status;
}

TEST_F(XmlTest, UrlsLoadThroughTheFetchClientOnlyOn200) {
  std::string error;
  config_fetch.remove(test_fetch);
  EXPECT_EQ(config_load(1, "http://cfg.example/q.xml", &error), 0);
  EXPECT_NE(error.find("not available"), std::string::npos);

  config_fetch.add(test_fetch);
  fetch_body = config("<alpha><level>11</level></alpha>");
  fetch_status = 404;
  EXPECT_EQ(config_load(1, "http://cfg.example/q.xml", &error), 0);
  EXPECT_NE(error.find("404"), std::string::npos);
  EXPECT_EQ(alpha->global_fields[0].int_value, 1);
  fetch_status = 200;
  EXPECT_EQ(config_load(1, "http://cfg.example/q.xml", &error), 1);
  EXPECT_EQ(fetched_url, "http://cfg.example/q.xml");
  EXPECT_EQ(alpha->global_fields[0].int_value, 11);
  fetch_body = "<quorvelin><alpha>";
  EXPECT_EQ(config_load(1, "http://cfg.example/q.xml", &error), 0);
  config_fetch.remove(test_fetch);
}

// What the hooks saw when start-up ran them.
struct HookRuns {
  int startup = 0;
  int level_seen = -1;
  bool null_arguments = false;
  int response = 0;
};
HookRuns hook_runs;
TestSection* hooked_section = nullptr;

void record_startup() {
  ++hook_runs.startup;
  hook_runs.level_seen = hooked_section->global_fields[0].int_value;
  hook_runs.null_arguments = true;
}

TEST_F(XmlTest, StartupLoadRunsTheStartupHooksOnceWithTheConfigurationInPlace) {
  hook_runs = HookRuns();
  hooked_section = alpha.get();
  ASSERT_TRUE(startup_configure.add(record_startup));
  config_startup_load(write("c.xml", "<alpha><level>7</level></alpha>"));
  startup_configure.remove(record_startup);
  EXPECT_EQ(hook_runs.startup, 1);
  EXPECT_EQ(hook_runs.level_seen, 7) << "the hooks run after the configuration is loaded";
  EXPECT_TRUE(hook_runs.null_arguments);
}

// Start-up runs in a death-test child with standard output joined to
// standard error, where the log echo and the assertion lines can be seen.
void startup_in_child(const std::string& sections, const std::string& config) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  options().daemonize = 0;
  qvtest::install_subsystems();
  config_startup(sections, config);
  std::exit(42);
}

bool any_status(int) {
  return true;
}

TEST(StartupDeathTest, EachFailureStopsWithItsMessage) {
  qvtest::TempDir dir;
  std::string sections = qvtest::source_dir() + "/etc/section.xml";
  std::string broken = dir.write("section.xml", "<section>\n<general>\n</section>\n");
  EXPECT_EXIT(startup_in_child(broken, ""), ::testing::ExitedWithCode(1),
              "Error when parsing section.xml: .*section.xml: Start-end tags mismatch at line 3"
              ".*Please correct errors in section.xml");
  EXPECT_EXIT(startup_in_child(dir.file("none.xml"), ""), ::testing::ExitedWithCode(1),
              "Error when parsing section.xml: .*none.xml: No such file or directory");
  std::string bad = dir.write("bad.xml", config("<ftp><passive>yes</passive></ftp>"));
  EXPECT_EXIT(startup_in_child(sections, bad), any_status,
              "flawed XML file, section ftp, element : passive must be true or false, but it is "
              "given value yes.*in function error_log");
  EXPECT_EXIT(startup_in_child(sections, dir.file("absent.xml")), any_status,
              "ASSERTION: src/main:[0-9]+ in function config_load.*absent.xml: No such file");
  EXPECT_EXIT(startup_in_child(sections, ""), ::testing::ExitedWithCode(42), "");
}

}  // namespace
