#include "peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvtest {

void Peer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Peer::Reset() {
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool Peer::Send(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t k = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

std::string Peer::Line(double timeout_s) {
  std::string out;
  char c;
  while (out.empty() || out.back() != '\n') {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return "";
    if (recv(fd_, &c, 1, 0) != 1) return "";
    out += c;
  }
  out.pop_back();
  return out;
}

bool Peer::SeesClose(double timeout_s) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
  char c;
  ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool Peer::Quiet() {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

std::string Peer::ReadAll() {
  std::string out;
  char buf[65536];
  ssize_t k;
  while ((k = read(fd_, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(k));
  return out;
}

std::string Peer::ReadExact(size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t k = read(fd_, buf, std::min(sizeof(buf), n - out.size()));
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

std::string Peer::ReadNow() {
  std::string out;
  char buf[65536];
  ssize_t k;
  while ((k = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
    out.append(buf, static_cast<size_t>(k));
  return out;
}

}  // namespace qvtest
