#include "raw_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "harness.h"

namespace qvtest {

namespace {

// The length of the first whole response in `in` (head and as many body bytes as the head
// announces), 0 when there is none yet.
size_t complete_length(const std::string& in) {
  static const std::regex kLength("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::smatch m;
  if (!std::regex_search(in.cbegin(), in.cbegin() + static_cast<long>(head_end) + 2, m, kLength))
    return 0;
  const size_t whole = head_end + 4 + std::stoul(m[1]);
  return in.size() >= whole ? whole : 0;
}

bool complete(const std::string& in) {
  return complete_length(in) != 0;
}

// Reads what `fd` has within `wait_ms` into `in`; false when the peer closed or failed.
bool read_some(int fd, std::string& in, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char buf[16384];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string exchange(int port, const std::string& request, double timeout_s) {
  const int fd = connect_loopback(port);
  std::string in;
  if (fd < 0) return in;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!complete(in) && std::chrono::steady_clock::now() < end)
      if (!read_some(fd, in, 50)) break;
  }
  close(fd);
  return in;
}

KeptConnection::KeptConnection(int port) : fd_(connect_loopback(port)) {}

KeptConnection::~KeptConnection() {
  if (fd_ >= 0) close(fd_);
}

std::string KeptConnection::request(const std::string& text, double timeout_s) {
  if (fd_ < 0 ||
      send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return "";
  std::string in = std::move(pending_);
  pending_.clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!complete(in) && std::chrono::steady_clock::now() < end)
    if (!read_some(fd_, in, 50)) break;
  const size_t whole = complete_length(in);
  if (whole == 0) return "";
  pending_ = in.substr(whole);
  return in.substr(0, whole);
}

bool KeptConnection::closed(double timeout_s) {
  if (fd_ < 0) return true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  do {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char byte;
      return recv(fd_, &byte, 1, MSG_PEEK) <= 0;
    }
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string body_of(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace qvtest
