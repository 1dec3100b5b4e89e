#include "daemon.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace qvtest {

namespace {

std::string proc_path(pid_t pid, const std::string& name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

}  // namespace

void set_child(pugi::xml_node parent, const char* name, const std::string& value) {
  pugi::xml_node node = parent.child(name);
  if (!node) node = parent.append_child(name);
  node.text().set(value.c_str());
}

void remove_children(pugi::xml_node parent, const char* name) {
  while (pugi::xml_node child = parent.child(name)) parent.remove_child(child);
}

void set_children(pugi::xml_node parent, const Fields& fields) {
  for (const auto& [name, value] : fields) set_child(parent, name, value);
}

std::vector<std::string> log_records(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

Daemon::Daemon(const TempDir& dir, const std::function<std::string(int port)>& config,
               const std::vector<std::string>& options, const std::vector<std::string>& launcher)
    : dir_(dir) {
  port_ = free_port();
  std::string config_path = dir.write("quorvelin.xml", config(port_));
  std::string section = dir.copy_sample("section.xml");
  std::vector<std::string> argv = {daemon_path(), "-c", config_path, "-s",
                                   section,       "-f", "-T",        "1"};
  // -a before -l: the feed file then goes beside the access log, not into the working directory.
  const std::pair<const char*, const char*> logs[] = {{"-a", "access.log"},
                                                      {"-l", "native.log"},
                                                      {"-e", "extended.log"},
                                                      {"-r", "performance.log"}};
  for (const auto& [option, name] : logs) {
    argv.push_back(option);
    argv.push_back(dir.file(name));
  }
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.begin(), launcher.begin(), launcher.end());
  process_ = std::make_unique<Process>(argv, dir.file("stdout"));
  ready_ = eventually([this] { return accepts_connections(port_); }, 20);
}

Daemon::~Daemon() {
  if (killed_) return;
  if (!process_->running()) {
    ADD_FAILURE() << "the daemon ended early";
    return;
  }
  process_->signal(SIGTERM);
  int status = process_->wait(20);
  if (status < 0) process_->signal(SIGKILL);
  EXPECT_EQ(status, 0);
  std::string output = read_file(dir_.file("stdout"));
  EXPECT_FALSE(contains(output, "Sanitizer") || contains(output, "runtime error:"))
      << output.substr(output.size() > 8000 ? output.size() - 8000 : 0);
}

bool Daemon::kill_hard(int timeout_s) {
  killed_ = true;
  process_->signal(SIGKILL);
  return process_->wait(timeout_s) == 128 + SIGKILL;
}

int Daemon::descriptors() const {
  int n = 0;
  DIR* d = opendir(proc_path(pid(), "fd").c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

int Daemon::threads() const {
  std::string status = read_file(proc_path(pid(), "status"));
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

int Daemon::workers() const {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc_path(pid(), "task"), ec)) {
    if (read_file(task.path().string() + "/comm") == "worker\n") ++n;
  }
  return n;
}

int Daemon::connections() const {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc_path(pid(), "fd"), ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  std::istringstream table(read_file(proc_path(pid(), "net/tcp")));
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (state != "0A" && sockets.count(inode) > 0) ++n;
  }
  return n;
}

size_t Daemon::pooled_upstreams() const {
  std::string log = native_log();
  size_t n = 0;
  for (size_t at = log.find(" to pool: "); at != std::string::npos;
       at = log.find(" to pool: ", at + 1))
    ++n;
  return n;
}

long Daemon::memory_kb(const std::string& field) const {
  std::string status = read_file(proc_path(pid(), "status"));
  size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 1);
}

long long Daemon::io_count(const std::string& field) const {
  std::string io = read_file(proc_path(pid(), "io"));
  size_t at = io.find(field + ":");
  return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + field.size() + 1);
}

bool Daemon::memory_peak_reset() const {
  FILE* f = std::fopen(proc_path(pid(), "clear_refs").c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

namespace {

bool has_line_with(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& part : parts) all = all && contains(line, part);
    if (all) return true;
  }
  return false;
}

}  // namespace

void expect_records(const Daemon& daemon, const std::vector<std::string>& access_parts,
                    const std::vector<std::string>& extended_parts) {
  EXPECT_TRUE(eventually([&] { return has_line_with(daemon.access_log(), access_parts); }))
      << testing::PrintToString(access_parts) << "\n"
      << daemon.access_log();
  EXPECT_TRUE(eventually([&] { return has_line_with(daemon.extended_log(), extended_parts); }))
      << testing::PrintToString(extended_parts) << "\n"
      << daemon.extended_log();
}

void single_client_config(pugi::xml_node root, int port, const std::string& rights,
                          const std::string& bypass, const std::string& interface_user,
                          const std::string& interface_password) {
  pugi::xml_node listen = root.child("network").child("listen");
  set_child(listen, "port", std::to_string(port));
  set_child(listen, "address", "127.0.0.1");
  pugi::xml_node access = root.child("access");
  set_child(access, "allow_first", "true");
  remove_children(access, "allow");
  remove_children(access, "deny");
  set_children(access.append_child("allow"), {{"enabled", "true"},
                                              {"comment", "test client"},
                                              {"log", "false"},
                                              {"groups", ""},
                                              {"interfaces", ""},
                                              {"addresses", "127.0.0.1"},
                                              {"authenticate", "false"},
                                              {"user", ""},
                                              {"password", ""},
                                              {"access", rights},
                                              {"bypass", bypass},
                                              {"interface_user", interface_user},
                                              {"interface_password", interface_password},
                                              {"add_profiles", ""}});
}

}  // namespace qvtest
