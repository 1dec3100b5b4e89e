// Test helpers shared by unit and integration tests: a temporary directory
// removed with its contents, running a program to completion with captured
// output, and a daemon process started in the background and stopped at the
// end of the test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <pugixml.hpp>
#include <string>
#include <vector>

class Filebuf;

namespace qvtest {

// A fresh directory under /tmp, removed recursively on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to file(name) and returns its path.
  std::string write(const std::string& name, const std::string& content) const;
  // Copies the sample file etc/`name` into the directory and returns its path.
  std::string copy_sample(const std::string& name) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Whether `needle` occurs in `text`.
bool contains(const std::string& text, const std::string& needle);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) to completion, killing it after
// `timeout_s` seconds.
RunResult run(const std::vector<std::string>& argv, int timeout_s = 20);

// What the daemon's start-up does before the sections are built: every subsystem registers its
// sections, stages and subscriptions. Calling it again has no further effect.
void install_subsystems();

// Path of the daemon binary built alongside the tests, and of the source tree.
std::string daemon_path();
std::string source_dir();
// Loads the sample configuration (etc/quorvelin.xml) into doc with its cache switched off, so a
// test that is not about the cache sees every request reach its origin and no test writes into
// the sample's store folder. False when the file does not load.
bool sample_config_load(pugi::xml_document& doc);

// A process started in the background; killed (SIGKILL) and reaped on
// destruction unless it has been waited for.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const std::string& stdout_path = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  // Sends `sig`; returns false when the process is gone.
  bool signal(int sig) const;
  // Waits up to timeout_s; returns the exit status (128 + signal for a
  // signal death) or -1 on time-out.
  int wait(int timeout_s = 20);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Runs `body` in a forked child of the calling (test) process, its standard
// output and error going to the files out_path and err_path; the child exits
// 0 when body returns. For code that ends the process. Returns the child's pid.
pid_t fork_child(const std::function<void()>& body, const std::string& out_path,
                 const std::string& err_path);
// Waits up to timeout_s for a child of fork_child: its exit status (128 +
// signal for a signal death), or -1 on time-out, the child then killed.
int wait_child(pid_t pid, int timeout_s = 20);

// Polls `pred` every 20 ms until it holds or timeout_s passes.
template <typename Pred>
bool eventually(Pred pred, double timeout_s = 10.0);

// Threads of this process, for tests where one thread must wait until another (the code under
// test) has taken what it was given and gone back to waiting, instead of guessing a delay.
// Kernel id of the calling thread.
pid_t current_tid();
// How often thread `tid` of this process has blocked so far (its voluntary context switches).
long thread_blocks(pid_t tid);
// Waits up to timeout_s until thread `tid` is asleep in a wait, having blocked again since its
// count was `blocks_before` (read before the caller's move; -1: asleep is enough).
bool wait_asleep(pid_t tid, long blocks_before = -1, double timeout_s = 10.0);

// A TCP port free on 127.0.0.1 that no other test process and no socket the kernel numbers
// itself will take: the caller's server binds it whenever it is ready.
int free_port();
// A blocking TCP socket connected to 127.0.0.1:`port`, or -1; the caller closes it.
int connect_loopback(int port);
// Whether something accepts connections on 127.0.0.1:`port` now (the probe is closed at once).
bool accepts_connections(int port);

// Descriptors this process has open.
int open_fd_count();

// A connected pair of TCP sockets on loopback: the proxy's end becomes a
// connection's client socket, the test reads what the browser would see from
// the other. proxy_end belongs to whoever takes it; browser_end is closed here.
struct Loopback {
  int proxy_end = -1;
  int browser_end = -1;
  Loopback();
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  // Everything the proxy sent, once its end is closed.
  std::string received() const;
};

// Sends the native log of the test process to a file of its own, every
// category and severity let through, for the life of the object; the
// previous log file, mask and foreground setting come back afterwards.
class NativeLog {
 public:
  NativeLog();
  ~NativeLog();
  NativeLog(const NativeLog&) = delete;
  NativeLog& operator=(const NativeLog&) = delete;
  // The lines written so far, each without its time stamp and client id.
  std::vector<std::string> lines() const;
  // Whether some line ends with `message` (the category labels precede it).
  bool has(const std::string& message) const;

 private:
  TempDir dir_;
  std::string saved_logfile_;
  int saved_loglevel_ = 0;
  int saved_daemonize_ = 0;
};

// The fields of an access or extended log record as a reader splits it: at blanks outside
// double quotes; with `backslash_escapes` a backslash takes the next character as it is (as
// many readers of quoted logs do). Empty when the record leaves a quote open.
std::vector<std::string> record_fields(const std::string& record, bool backslash_escapes);

// A byte buffer holding exactly `bytes`, and a buffer's bytes as a string.
void fill(Filebuf& buf, const std::string& bytes);
std::string contents(const Filebuf& buf);
// n bytes of text that compresses well but is not trivially periodic.
std::string sample_text(size_t n);

}  // namespace qvtest

#include <chrono>
#include <thread>

template <typename Pred>
bool qvtest::eventually(Pred pred, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}
