#include "upstream/icp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/thread_safety.h"
#include "core/threads.h"
#include "http/cache_peer.h"
#include "http/header.h"
#include "upstream/icp_packet.h"

namespace {

struct Counters {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> invalid{0};
  std::atomic<uint64_t> dropped{0};
};
Counters counters;

void count(std::atomic<uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

struct ServerThread {
  Mutex lock;
  std::condition_variable ended;
  bool running GUARDED_BY(lock) = false;
  int socket GUARDED_BY(lock) = -1;
  // Written to wake the thread out of its wait at the stop.
  int wake GUARDED_BY(lock) = -1;
};
ServerThread server;

// Large enough for any UDP datagram, so an oversized one is seen at its real size and dropped
// rather than read cut and taken for a shorter packet.
constexpr size_t kReceiveBuffer = 65536;

void log_system_error(const char* call, const char* what) {
  const int err = errno;
  putlog(LOG_ERROR | LOG_ICP, "[system: %s:%d:%s], in icp_server, %s", call, err,
         std::strerror(err), what);
}

IcpOutcome answer_query(const IcpPacket& query, std::vector<uint8_t>& reply) {
  const std::string key = request_target_key(query.url);
  if (key.empty()) {
    putlog(LOG_ERROR | LOG_ICP, "received invalid URL in query");
    count(counters.invalid);
    reply = icp_reply_build(query, IcpOpcode::invalid);
    return IcpOutcome::invalid;
  }
  if (cache_key_stored.ask(false, key)) {
    putlog(LOG_ICP, "hit: %s", key.c_str());
    count(counters.hits);
    reply = icp_reply_build(query, IcpOpcode::hit);
    return IcpOutcome::hit;
  }
  putlog(LOG_ICP, "miss: %s", key.c_str());
  count(counters.misses);
  reply = icp_reply_build(query, IcpOpcode::miss);
  return IcpOutcome::miss;
}

void serve(int fd, int wake) {
  std::vector<uint8_t> buffer(kReceiveBuffer);
  std::vector<uint8_t> reply;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_system_error("poll", "ICP server stops");
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        log_system_error("recvfrom", "failed to receive ICP packet");
      continue;
    }
    const size_t size = std::min(static_cast<size_t>(got), buffer.size());
    reply.clear();
    icp_answer(std::span<const uint8_t>(buffer.data(), size), reply);
    if (reply.empty()) continue;
    if (sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
               from_len) < 0)
      log_system_error("sendto", "failed to send ICP reply");
  }
}

void* icp_thread(void*) {
  int fd = -1;
  int wake = -1;
  {
    MutexLock guard(server.lock);
    fd = server.socket;
    wake = server.wake;
  }
  serve(fd, wake);
  MutexLock guard(server.lock);
  close(server.socket);
  close(server.wake);
  server.socket = server.wake = -1;
  server.running = false;
  server.ended.notify_all();
  return nullptr;
}

int bind_port(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

IcpOutcome icp_answer(std::span<const uint8_t> datagram, std::vector<uint8_t>& reply) {
  reply.clear();
  std::optional<IcpPacket> packet = icp_packet_parse(datagram);
  if (!packet || packet->opcode == IcpOpcode::invalid) {
    const uint64_t dropped = counters.dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    putlog(LOG_ERROR | LOG_ICP, "dropped malformed ICP packet of %zu bytes (%llu dropped)",
           datagram.size(), static_cast<unsigned long long>(dropped));
    return IcpOutcome::dropped;
  }
  if (packet->opcode == IcpOpcode::query) return answer_query(*packet, reply);
  putlog(LOG_ERROR | LOG_ICP, "unhandled ICP opcode: %s",
         std::string(icp_opcode_name(packet->opcode)).c_str());
  count(counters.invalid);
  reply = icp_reply_build(*packet, IcpOpcode::invalid);
  return IcpOutcome::invalid;
}

IcpCounts icp_counts() {
  return IcpCounts{.hits = counters.hits.load(std::memory_order_relaxed),
                   .misses = counters.misses.load(std::memory_order_relaxed),
                   .invalid = counters.invalid.load(std::memory_order_relaxed),
                   .dropped = counters.dropped.load(std::memory_order_relaxed)};
}

bool icp_server_start() {
  const int port = cache_icp_port.ask(0);
  if (port <= 0) return true;
  {
    MutexLock guard(server.lock);
    if (server.running) return true;
  }
  const int fd = bind_port(port);
  if (fd < 0) {
    log_system_error("bind", "failed to start ICP thread");
    return false;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    log_system_error("eventfd", "failed to start ICP thread");
    close(fd);
    return false;
  }
  {
    MutexLock guard(server.lock);
    server.socket = fd;
    server.wake = wake;
    server.running = true;
  }
  putlog(LOG_ICP, "network: listening on port *:%d", port);
  if (thread_create_internal(icp_thread, nullptr) >= 0) return true;
  putlog(LOG_ERROR | LOG_ICP, "failed to start ICP thread");
  MutexLock guard(server.lock);
  close(server.socket);
  close(server.wake);
  server.socket = server.wake = -1;
  server.running = false;
  return false;
}

bool icp_server_stop(std::chrono::milliseconds deadline) {
  MutexLock guard(server.lock);
  if (!server.running) return true;
  const uint64_t one = 1;
  if (write(server.wake, &one, sizeof one) != sizeof one)
    log_system_error("write", "failed to wake the ICP thread");
  return server.ended.wait_for(guard.native(), deadline,
                               []() REQUIRES(server.lock) { return !server.running; });
}
