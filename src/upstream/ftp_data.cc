#include "upstream/ftp_data.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/ip_address.h"
#include "core/log.h"
#include "core/options.h"
#include "net/network.h"
#include "net/socket.h"
#include "upstream/dir_list.h"

namespace {

using Clock = std::chrono::steady_clock;

std::optional<IpAddress> address_of(const sockaddr_storage& address) {
  return IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

bool peer_of(int fd, sockaddr_storage* out) {
  socklen_t len = sizeof *out;
  return getpeername(fd, reinterpret_cast<sockaddr*>(out), &len) == 0;
}

// The port of a PASV reply: the six numbers in its parentheses.
std::optional<int> pasv_port(const std::string& text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  const std::optional<sockaddr_in> named = ftpport_parse(text.substr(open + 1, close - open - 1));
  if (!named) return std::nullopt;
  return ntohs(named->sin_port);
}

std::unique_ptr<Socket> passive_open(Socket* control, const FtpDataRequest& r, FtpReply* reply) {
  putlog(LOG_DEBUG | LOG_NETWORK, "ftp: setting up a PASV connection");
  if (!ftp_command_send(control, "PASV", "")) return nullptr;
  *reply = ftp_code_wait(control, {227}, r.timeout);
  if (reply->code != 227) return nullptr;
  const std::optional<int> port = pasv_port(reply->text);
  sockaddr_storage server{};
  if (!port || !peer_of(control->fd, &server)) {
    putlog(LOG_ERROR | LOG_NETWORK, "ftp: unusable PASV reply: %s", reply->text.c_str());
    return nullptr;
  }
  const std::optional<IpAddress> host = address_of(server);
  if (!host) return nullptr;
  // The control connection's server, never the address the reply names.
  const int fd = net_connect_addresses({*host}, *port, std::nullopt, r.timeout, "ftp data");
  if (fd < 0) return nullptr;
  auto data = std::make_unique<Socket>(fd);
  if (!ftp_command_send(control, r.verb, r.target)) return nullptr;
  return data;
}

struct Listener {
  int fd = -1;
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

std::unique_ptr<Socket> active_open(Socket* control, const FtpDataRequest& r, FtpReply* reply) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  sockaddr_storage server{};
  if (getsockname(control->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.ss_family != AF_INET || !peer_of(control->fd, &server))
    return nullptr;
  auto* local4 = reinterpret_cast<sockaddr_in*>(&local);
  local4->sin_port = 0;
  Listener listener;
  listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0 ||
      bind(listener.fd, reinterpret_cast<sockaddr*>(local4), sizeof *local4) != 0 ||
      listen(listener.fd, 1) != 0)
    return nullptr;
  len = sizeof *local4;
  if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(local4), &len) != 0) return nullptr;
  if (!ftp_command_send(control, "PORT", ftpport_create(*local4))) return nullptr;
  *reply = ftp_code_wait(control, {200}, r.timeout);
  if (reply->code != 200) return nullptr;
  if (!ftp_command_send(control, r.verb, r.target)) return nullptr;
  *reply = ftp_reply_read(control, r.timeout);
  if (reply->code < 100 || reply->code >= 200) return nullptr;
  const int fd = ftp_data_accept(listener.fd, server, r.timeout);
  if (fd < 0) return nullptr;
  return std::make_unique<Socket>(fd);
}

}  // namespace

int ftp_data_accept(int listener, const sockaddr_storage& server, int timeout) {
  const std::optional<IpAddress> expected = address_of(server);
  if (!expected) return -1;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{listener, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::optional<IpAddress> from = address_of(peer);
    if (from && from->unmapped() == expected->unmapped()) return fd;
    putlog(LOG_WARNING | LOG_SECURITY, "ftp: data connection from %s refused: the server is %s",
           from ? from->text().c_str() : "?", expected->text().c_str());
    close(fd);
  }
}

std::unique_ptr<Socket> ftp_transfer_setup(Socket* control, const FtpDataRequest& request,
                                           FtpReply* reply) {
  *reply = FtpReply{};
  if (control == nullptr) return nullptr;
  if (!request.passive) return active_open(control, request, reply);
  std::unique_ptr<Socket> data = passive_open(control, request, reply);
  if (data == nullptr) return nullptr;
  *reply = ftp_reply_read(control, request.timeout);
  if (reply->code < 100 || reply->code >= 200) return nullptr;
  return data;
}
