#include "raw_exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "harness.h"

namespace qvtest {

namespace {

// Whether `in` holds a whole head and as many body bytes as the head announces.
bool complete(const std::string& in) {
  static const std::regex kLength("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::smatch m;
  if (!std::regex_search(in.cbegin(), in.cbegin() + static_cast<long>(head_end) + 2, m, kLength))
    return false;
  return in.size() >= head_end + 4 + std::stoul(m[1]);
}

}  // namespace

std::string exchange(int port, const std::string& request, double timeout_s) {
  const int fd = connect_loopback(port);
  std::string in;
  if (fd < 0) return in;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!complete(in) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return in;
}

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string body_of(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace qvtest
