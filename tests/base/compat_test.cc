#include "base/compat.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// ---------------------------------------------------------------- errno texts

TEST(WsaStrerror, SpecialValues) {
  EXPECT_STREQ(wsa_strerror(0), "");
  EXPECT_STREQ(wsa_strerror(41), "OK");  // a gap in the table
  EXPECT_STREQ(wsa_strerror(130), "OK");
  EXPECT_STREQ(wsa_strerror(-1), "OK");
  EXPECT_STREQ(wsa_strerror(100000), "OK");
  EXPECT_STREQ(wsa_strerror(4), "EINTR: Interrupted function call .");
  EXPECT_STREQ(wsa_strerror(24), "EMFILE: Too many open files");
  EXPECT_STREQ(wsa_strerror(35), "EDEADLOCK: Resource deadlock avoided");
  EXPECT_STREQ(wsa_strerror(105),
               "ENOBUFS: No buffer space available (POSIX.1 (XSI STREAMS option))");
  EXPECT_STREQ(wsa_strerror(129), "EKEYREJECTED: Key was rejected by service");
}

// Every text must sit under the number the system gives its symbol: a
// shifted row would make every network error message lie.
TEST(WsaStrerror, SymbolsMatchTheSystemNumbers) {
  int entries = 0;
  for (int err = 1; err < 140; ++err) {
    std::string text = wsa_strerror(err);
    if (text == "OK") continue;
    ++entries;
    std::string symbol = text.substr(0, text.find(':'));
    std::string system = strerrorname_np(err) ? strerrorname_np(err) : "?";
    if (symbol == "EDEADLOCK") symbol = "EDEADLK";  // the same number on Linux
    EXPECT_EQ(symbol, system) << err;
  }
  EXPECT_EQ(entries, 117);
}

// ---------------------------------------------------------------- directories

TEST(CreateRecursiveDirectory, MakesEveryLevelAndAcceptsExisting) {
  qvtest::TempDir dir;
  std::string deep = dir.file("a/b//c/");
  EXPECT_EQ(create_recursive_directory(deep.c_str()), 1);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  EXPECT_EQ(create_recursive_directory(deep.c_str()), 1);
}

TEST(CreateRecursiveDirectory, RelativePathIsTakenFromTheRoot) {
  qvtest::TempDir dir;
  std::string relative = dir.file("r/s").substr(1);  // "tmp/qvtest.../r/s"
  EXPECT_EQ(create_recursive_directory(relative.c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("r/s")));
}

TEST(CreateRecursiveDirectory, FileInTheWayFails) {
  qvtest::TempDir dir;
  dir.write("f", "x");
  EXPECT_EQ(create_recursive_directory(dir.file("f/sub").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(create_recursive_directory(nullptr), -1);
}

// ---------------------------------------------------------------- descriptor wrappers

int reliefs;
void count_relief() {
  ++reliefs;
}
void count_relief_too() {
  ++reliefs;
}
int client_cleans, server_cleans;
void count_client_clean() {
  ++client_cleans;
}
void count_server_clean() {
  ++server_cleans;
}

TEST(DescriptorWrappers, OrdinaryFailuresComeBackWithoutRelief) {
  reliefs = 0;
  client_pool_relief.add(count_relief);
  server_pool_relief.add(count_relief_too);
  qvtest::TempDir dir;
  std::string missing = dir.file("missing");

  EXPECT_EQ(s_open(missing.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(s_open64(missing.c_str(), O_RDONLY), -1);
  EXPECT_EQ(s_fopen(missing.c_str(), "r"), nullptr);
  EXPECT_EQ(s_opendir(missing.c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(s_socket(AF_INET, SOCK_STREAM, 9999), -1);
  EXPECT_EQ(s_accept(-1, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(reliefs, 0);

  int fd = s_open(dir.file("made").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  client_pool_relief.remove(count_relief);
  server_pool_relief.remove(count_relief_too);
}

TEST(DescriptorWrappers, PoolFailureHalvesRunTheirOwnCleaner) {
  client_cleans = server_cleans = 0;
  client_pool_relief.add(count_client_clean);
  server_pool_relief.add(count_server_clean);
  client_pool_failure();
  EXPECT_EQ(client_cleans, 1);
  EXPECT_EQ(server_cleans, 0);
  server_pool_failure();
  EXPECT_EQ(server_cleans, 1);
  fd_failure();
  EXPECT_EQ(client_cleans, 2);
  EXPECT_EQ(server_cleans, 2);
  client_pool_relief.remove(count_client_clean);
  server_pool_relief.remove(count_server_clean);
  fd_failure();  // nothing registered: nothing to do, no crash
}

// Running out of descriptors for real: a child process lowers its limit,
// fills its table with /dev/null, and then calls one wrapper. The pool
// cleaner stands in for the pools by closing some of the hoarded
// descriptors. Exit codes tell the parent what happened.
enum ChildExit { CHILD_OK = 0, NOT_EXHAUSTED = 10, WRONG_RESULT, WRONG_RELIEF_COUNT, NO_LISTENER };

std::vector<int> hoard;
int relief_calls;
int descriptors_to_free;

void release_hoarded() {
  ++relief_calls;
  for (int i = 0; i < descriptors_to_free && !hoard.empty(); ++i) {
    close(hoard.back());
    hoard.pop_back();
  }
}

int highest_open_descriptor() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  return highest;
}

bool exhaust_descriptors() {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, highest_open_descriptor() + 32);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) return errno == EMFILE && hoard.size() >= 4;
    hoard.push_back(fd);
  }
}

// `attempt` returns a descriptor or -1; `cleaner_frees` says whether the
// cleaner closes anything, `cleaner_registered` whether there is one.
[[noreturn]] void run_exhausted(const std::function<int()>& attempt, bool cleaner_frees,
                                bool cleaner_registered = true) {
  descriptors_to_free = cleaner_frees ? 2 : 0;
  if (cleaner_registered) client_pool_relief.add(release_hoarded);
  if (!exhaust_descriptors()) std::_Exit(NOT_EXHAUSTED);
  errno = 0;
  int fd = attempt();
  int err = errno;
  int code = CHILD_OK;
  if (cleaner_frees && fd < 0) code = WRONG_RESULT;
  if (!cleaner_frees && (fd >= 0 || err != EMFILE)) code = WRONG_RESULT;
  if (relief_calls != (cleaner_registered ? 1 : 0)) code = WRONG_RELIEF_COUNT;
  if (code == CHILD_OK && fd >= 0 && fcntl(fd, F_GETFD) < 0) code = WRONG_RESULT;
  for (int h : hoard) close(h);
  std::_Exit(code);
}

struct Wrapper {
  const char* name;
  std::function<int()> attempt;
};

std::vector<Wrapper> opening_wrappers() {
  return {
      {"s_open", [] { return s_open("/dev/null", O_RDONLY); }},
      {"s_open64", [] { return s_open64("/dev/null", O_RDONLY); }},
      {"s_fopen",
       [] {
         FILE* f = s_fopen("/dev/null", "r");
         return f ? fileno(f) : -1;
       }},
      {"s_opendir",
       [] {
         DIR* d = s_opendir("/");
         return d ? dirfd(d) : -1;
       }},
      {"s_socket", [] { return s_socket(AF_INET, SOCK_STREAM, 0); }},
  };
}

TEST(DescriptorWrappersDeathTest, RetryAfterReliefSucceeds) {
  for (const Wrapper& w : opening_wrappers())
    EXPECT_EXIT(run_exhausted(w.attempt, true), testing::ExitedWithCode(CHILD_OK), "") << w.name;
}

TEST(DescriptorWrappersDeathTest, RetriesExactlyOnceWhenNothingIsFreed) {
  for (const Wrapper& w : opening_wrappers()) {
    EXPECT_EXIT(run_exhausted(w.attempt, false), testing::ExitedWithCode(CHILD_OK), "") << w.name;
    EXPECT_EXIT(run_exhausted(w.attempt, false, false), testing::ExitedWithCode(CHILD_OK), "")
        << w.name << " without a cleaner";
  }
}

// A connection waiting in the backlog while the table is full: accepting
// frees the pools and takes it on the second try.
int accept_pending_connection() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len))
    std::_Exit(NO_LISTENER);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    std::_Exit(NO_LISTENER);
  return listener;
}

TEST(DescriptorWrappersDeathTest, AcceptRetriesAfterRelief) {
  auto accept_one = [](bool frees) {
    int listener = accept_pending_connection();
    run_exhausted(
        [listener] {
          sockaddr_in peer{};
          socklen_t len = sizeof peer;
          int fd = s_accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
          if (fd >= 0 && (len != sizeof peer || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)))
            return -1;
          return fd;
        },
        frees);
  };
  EXPECT_EXIT(accept_one(true), testing::ExitedWithCode(CHILD_OK), "");
  EXPECT_EXIT(accept_one(false), testing::ExitedWithCode(CHILD_OK), "");
}

}  // namespace
