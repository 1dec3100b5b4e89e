#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "auth/auth.h"
#include "base/filebuf.h"
#include "config/config.h"
#include "core/log.h"
#include "core/options.h"
#include "http/http.h"
#include "net/net.h"
#include "policy/policy.h"

namespace qvtest {

TempDir::TempDir() {
  char tmpl[] = "/tmp/qvtest.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string TempDir::copy_sample(const std::string& name) const {
  return write(name, read_file(source_dir() + "/etc/" + name));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

std::vector<std::string> record_fields(const std::string& record, bool backslash_escapes) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false, in_field = false;
  for (size_t k = 0; k < record.size(); ++k) {
    const char c = record[k];
    if (backslash_escapes && c == '\\' && k + 1 < record.size()) {
      field += record[++k];
      in_field = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_field = true;
    } else if (c == ' ' && !quoted) {
      if (in_field) fields.push_back(field);
      field.clear();
      in_field = false;
    } else {
      field += c;
      in_field = true;
    }
  }
  if (quoted) return {};
  if (in_field) fields.push_back(field);
  return fields;
}

std::string daemon_path() {
  return QV_DAEMON_PATH;
}
void install_subsystems() {
  config_install();
  net_install();
  http_install();
  auth_install();
  policy_install();
}

std::string source_dir() {
  return QV_SOURCE_DIR;
}

bool sample_config_load(pugi::xml_document& doc) {
  if (!doc.load_file((source_dir() + "/etc/quorvelin.xml").c_str())) return false;
  doc.child("quorvelin").child("cache").child("enabled").text().set("false");
  return true;
}

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, int timeout_s) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    auto v = c_argv(argv);
    execv(v[0], v.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  RunResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = decode_status(st);
  return r;
}

Process::Process(const std::vector<std::string>& argv, const std::string& stdout_path) {
  pid_ = fork();
  if (pid_ == 0) {
    if (!stdout_path.empty()) {
      int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    auto v = c_argv(argv);
    execv(v[0], v.data());
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

bool Process::signal(int sig) const {
  return pid_ > 0 && kill(pid_, sig) == 0;
}

int Process::wait(int timeout_s) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decode_status(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool Process::running() {
  if (reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = decode_status(st);
    return false;
  }
  return true;
}

pid_t fork_child(const std::function<void()>& body, const std::string& out_path,
                 const std::string& err_path) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    body();
    fflush(nullptr);
    _exit(0);
  }
  return pid;
}

int wait_child(pid_t pid, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) return decode_status(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
  return -1;
}

namespace {

// Whether 127.0.0.1:`port` can be bound now, without SO_REUSEADDR, so that a port still in
// TIME_WAIT from an earlier run is passed over too.
bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The widest run of ports the kernel never hands out on its own (for a bind to port 0 or an
// outgoing connection): below or above its local port range.
std::pair<int, int> reserved_range() {
  int low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> low >> high;
  const int below = low - 10000, above = 65535 - high;
  return below >= above ? std::pair{10000, low - 1} : std::pair{high + 1, 65535};
}

}  // namespace

int free_port() {
  // A port is handed out with its lock file held open for the rest of this process, so no other
  // test process (ctest runs several) gives it out until this one has ended, and no process
  // gives it out twice; and it lies outside the kernel's ephemeral range, so no socket anyone
  // binds to port 0 or connects out from takes it before the server it is meant for binds it.
  static std::mutex lock;
  static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
  std::lock_guard<std::mutex> guard(lock);
  const auto [first, last] = reserved_range();
  const std::string dir = "/tmp/qvtest-ports";
  mkdir(dir.c_str(), 01777);
  const unsigned span = static_cast<unsigned>(last - first + 1);
  for (unsigned tried = 0; tried < span; ++tried) {
    const int port = first + static_cast<int>(next++ % span);
    const std::string path = dir + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port;  // fd stays open
    close(fd);
  }
  throw std::runtime_error("no free port left in the reserved range");
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool accepts_connections(int port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ---------------------------------------------------------------- threads

pid_t current_tid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

namespace {

std::string task_file(pid_t tid, const char* name) {
  return read_file("/proc/self/task/" + std::to_string(tid) + "/" + name);
}

// The state letter of a thread ('S' asleep in a wait, 'R' running, ...); 0 when it is gone.
char thread_state(pid_t tid) {
  std::string stat = task_file(tid, "stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

}  // namespace

long thread_blocks(pid_t tid) {
  static const std::string key = "\nvoluntary_ctxt_switches:";
  std::string status = task_file(tid, "status");
  size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

bool wait_asleep(pid_t tid, long blocks_before, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    if (thread_state(tid) == 'S' && thread_blocks(tid) > blocks_before) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---------------------------------------------------------------- NativeLog

NativeLog::NativeLog()
    : saved_logfile_(options().native_log_file),
      saved_loglevel_(options().log_level),
      saved_daemonize_(options().daemonize) {
  log_close_files();
  std::string path = dir_.file("native.log");
  std::snprintf(options().native_log_file, sizeof options().native_log_file, "%s", path.c_str());
  options().log_level = 0x1FFFFFFF;
  options().daemonize = 1;  // not echoed to standard output
}

NativeLog::~NativeLog() {
  log_close_files();
  std::snprintf(options().native_log_file, sizeof options().native_log_file, "%s",
                saved_logfile_.c_str());
  options().log_level = saved_loglevel_;
  options().daemonize = saved_daemonize_;
}

std::vector<std::string> NativeLog::lines() const {
  log_close_files();
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_.file("native.log")));
  for (std::string line; std::getline(in, line);) {
    // "YYYY mm dd HH:MM:SS [id] " precedes every message.
    size_t id_end = line.find("] ");
    out.push_back(id_end == std::string::npos ? line : line.substr(id_end + 2));
  }
  return out;
}

bool NativeLog::has(const std::string& message) const {
  for (const std::string& line : lines())
    if (line.size() >= message.size() &&
        line.compare(line.size() - message.size(), message.size(), message) == 0)
      return true;
  return false;
}

int open_fd_count() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

Loopback::Loopback() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    browser_end = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(browser_end, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      proxy_end = accept(listener, nullptr, nullptr);
  }
  close(listener);
}

Loopback::~Loopback() {
  if (browser_end >= 0) close(browser_end);
}

std::string Loopback::received() const {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(browser_end, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

void fill(Filebuf& buf, const std::string& bytes) {
  buf.Resize(0);
  buf.Add(bytes.data(), static_cast<unsigned>(bytes.size()));
}

std::string contents(const Filebuf& buf) {
  return std::string(buf.view());
}

// Text that compresses well but is not trivially periodic.
std::string sample_text(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x % 1000) + " of the body\n";
  }
  s.resize(n);
  return s;
}

}  // namespace qvtest
