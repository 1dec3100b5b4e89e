/*
 * Runs clamd for a test. The constructor writes a signature database and a configuration into the
 * object's temporary directory, starts the process, and polls until the local socket, and the TCP
 * port when asked, accept connections. The destructor sends SIGTERM and waits. UnixListener
 * accepts on its own socket in a background thread, either keeping each connection open or
 * relaying it to the target in a thread of its own. Its destructor wakes that thread through a
 * pipe and joins it before closing the held connections and joining the relays.
 */
#include "clamd_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace qvtest {

namespace {

// Two lowercase hex digits per byte, high nibble first: a byte 0x41 becomes "41".
std::string hex_of(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Returns a listening or connected socket, or -1 with the descriptor closed. A path longer than
// sun_path is cut so the name stays NUL-terminated.
int unix_socket_to(const std::string& path, bool listen_there) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto* sa = reinterpret_cast<const sockaddr*>(&address);
  const bool ok = listen_there ? bind(fd, sa, sizeof address) == 0 && listen(fd, 64) == 0
                               : connect(fd, sa, sizeof address) == 0;
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until either side ends.
void relay(int a, int b) {
  // A 30-second quiet spell, end of file or an error on either side ends the relay. Both
  // descriptors belong to the relay and are closed when it ends.
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, 30000) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        done = true;
        break;
      }
      const int to = i == 0 ? b : a;
      for (ssize_t at = 0; at < got;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would kill the test process.
        const ssize_t put = send(to, buffer + at, static_cast<size_t>(got - at), MSG_NOSIGNAL);
        if (put <= 0) {
          done = true;
          break;
        }
        at += put;
      }
    }
    if (done) break;
  }
  close(a);
  close(b);
}

}  // namespace

int ClamdServer::clean_scans() const {
  std::istringstream log(read_file(dir_.file("clamd.log")));
  int clean = 0;
  // Counts the ": OK" lines that LogClean in the configuration makes clamd write for each clean
  // result.
  for (std::string line; std::getline(log, line);) clean += line.ends_with(": OK");
  return clean;
}

ClamdServer::ClamdServer(bool tcp) {
  socket_ = dir_.file("clamd.sock");
  mkdir(dir_.file("db").c_str(), 0755);
  mkdir(dir_.file("tmp").c_str(), 0755);
  // A body signature: the marker anywhere in any file.
  dir_.write("db/test.ndb", std::string(kSignature) + ":0:*:" + hex_of(kMarker) + "\n");
  std::string conf = "Foreground yes\nLocalSocket " + socket_ + "\nDatabaseDirectory " +
                     dir_.file("db") + "\nTemporaryDirectory " + dir_.file("tmp") + "\nLogFile " +
                     dir_.file("clamd.log") + "\nStreamMaxLength " + std::to_string(kStreamMax) +
                     "\nIdleTimeout 60\nBytecode no\nLogClean yes\n";
  if (tcp) {
    port_ = free_port();
    conf += "TCPSocket " + std::to_string(port_) + "\nTCPAddr 127.0.0.1\n";
  }
  const std::string conf_path = dir_.write("clamd.conf", conf);
  // clamd's output goes to clamd.out, which the start-up failure message below includes.
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/clamd", "--foreground", "--config-file=" + conf_path},
      dir_.file("clamd.out"));
  // Loading even a one-line database takes clamd a few seconds.
  const bool up = eventually(
      [&] {
        // Connecting proves clamd has loaded its database and is listening; the probe connection
        // is closed at once.
        const int fd = unix_socket_to(socket_, false);
        if (fd < 0) return false;
        close(fd);
        return !tcp || accepts_connections(port_);
      },
      60.0);
  if (!up)
    throw std::runtime_error("clamd did not start: " + read_file(dir_.file("clamd.out")) +
                             read_file(dir_.file("clamd.log")));
}

ClamdServer::~ClamdServer() {
  // The wait runs only when the signal was delivered, and gives the process 20 seconds to exit.
  if (process_ != nullptr && process_->signal(SIGTERM)) process_->wait(20);
}

UnixListener::UnixListener(const TempDir& dir, const std::string& target)
    : path_(dir.file(target.empty() ? "stall.sock" : "relay.sock")), target_(target) {
  listener_ = unix_socket_to(path_, true);
  if (listener_ < 0 || pipe(stop_pipe_) != 0) throw std::runtime_error("listener failed");
  // The thread starts only after the socket and the pipe exist, because `serve` polls both.
  thread_ = std::thread([this] { serve(); });
}

UnixListener::~UnixListener() {
  (void)!write(stop_pipe_[1], "x", 1);
  // After the join, `serve` can no longer add to `held_` or `relays_`, so both can be read without
  // a lock.
  thread_.join();
  for (int fd : held_) close(fd);
  for (std::thread& t : relays_) t.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void UnixListener::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is retried.
    if (poll(fds, 2, -1) < 0) continue;
    // The stop byte is checked before accepting, so a pending connection is not taken once the
    // destructor has asked the thread to stop.
    if (fds[1].revents != 0) return;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The count includes connections that are closed below because the target could not be
    // reached.
    ++accepted_;
    if (target_.empty()) {
      held_.push_back(client);
      continue;
    }
    const int upstream = unix_socket_to(target_, false);
    if (upstream < 0) {
      close(client);
      continue;
    }
    // The relay thread takes ownership of both descriptors.
    relays_.emplace_back(relay, client, upstream);
  }
}

}  // namespace qvtest
