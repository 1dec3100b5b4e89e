// The daemon binary as the integration tests run it: in the foreground on a free loopback port,
// its configuration, section file and logs in the test's temporary directory, stopped in order
// at the end (which must end with status 0 and no sanitizer report); the /proc figures tests read
// from it; and the edits the tests make to the sample configuration. No shared state: each
// object belongs to the one test thread that made it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace qvtest {

// Sets the text of `parent`'s child `name`, adding the child when there is none.
void set_child(pugi::xml_node parent, const char* name, const std::string& value);
void remove_children(pugi::xml_node parent, const char* name);
// Sets each (child name, text) of `fields` as set_child does, in order.
using Fields = std::vector<std::pair<const char*, std::string>>;
void set_children(pugi::xml_node parent, const Fields& fields);
// The configuration `root` listening on 127.0.0.1:`port`, its access section reduced to one
// allow rule for 127.0.0.1 (allow rules first) granting `rights`, skipping the checks of
// `bypass`, with the interface login `interface_user` / `interface_password` (empty: none).
void single_client_config(pugi::xml_node root, int port, const std::string& rights,
                          const std::string& bypass = "", const std::string& interface_user = "",
                          const std::string& interface_password = "");
// The records of a log file's text: its lines without the empty ones and the '#' comments.
std::vector<std::string> log_records(const std::string& log);

class Daemon {
 public:
  // `config` gives the whole configuration for the port the daemon is to listen on; `options`
  // are further command-line options; `launcher` is a command line the daemon's own is appended
  // to (one that ends by executing it, so the process stays the daemon's). ready() tells
  // whether it came to listen.
  Daemon(const TempDir& dir, const std::function<std::string(int port)>& config,
         const std::vector<std::string>& options = {},
         const std::vector<std::string>& launcher = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }
  // Ends the daemon at once with SIGKILL, as a crash would, leaving its files as they are; the
  // destructor then expects nothing more of it. Whether it ended within timeout_s.
  bool kill_hard(int timeout_s = 20);
  std::string native_log() const { return read_file(dir_.file("native.log")); }
  std::string access_log() const { return read_file(dir_.file("access.log")); }
  std::string extended_log() const { return read_file(dir_.file("extended.log")); }

  // Open descriptors and threads of the daemon process.
  int descriptors() const;
  int threads() const;
  // Worker threads, told apart from the others by their name.
  int workers() const;
  // TCP connections the daemon holds (to clients or servers), its listeners aside.
  int connections() const;
  // Upstream connections the daemon has put into its pool so far (logged with the debug and
  // network categories).
  size_t pooled_upstreams() const;
  // A memory figure of the daemon in kB ("VmRSS" resident now, "VmHWM" its peak), -1 when
  // unreadable.
  long memory_kb(const std::string& field) const;
  // Lets the peak (VmHWM) start again from the resident size of now.
  bool memory_peak_reset() const;
  // An input/output figure of the daemon ("rchar": bytes its read calls have returned so far,
  // whatever they read from), -1 when unreadable.
  long long io_count(const std::string& field) const;

 private:
  const TempDir& dir_;
  int port_ = 0;
  bool ready_ = false;
  bool killed_ = false;
  std::unique_ptr<Process> process_;
};

// Waits for an access record holding every one of `access_parts` and an extended record
// holding every one of `extended_parts` (both are written after the answer, so a test that
// reads them at once may be early); a failure names the missing parts and shows the log.
void expect_records(const Daemon& daemon, const std::vector<std::string>& access_parts,
                    const std::vector<std::string>& extended_parts);

}  // namespace qvtest
