#include "network_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "net/socket_options.h"

namespace qvtest {

std::map<NetEvent, int> NetworkTest::events;

void NetworkTest::count_event(NetEvent event) {
  ++events[event];
}

void NetworkTest::SetUp() {
  saved_ = {options().block_size,     options().receive_buffer,     options().send_buffer,
            options().keepalive_idle, options().keepalive_interval, options().keepalive_count};
  if (global.logbuffer == nullptr) global.logbuffer = logbuffer_create(1000);
  logbuffer_clear(global.logbuffer);
  dnscache_init();
  net_init();
  events.clear();
  net_events.add(count_event);
}

void NetworkTest::TearDown() {
  net_listen_closeall();
  net_events.remove(count_event);
  options().block_size = saved_[0];
  options().receive_buffer = saved_[1];
  options().send_buffer = saved_[2];
  options().keepalive_idle = saved_[3];
  options().keepalive_interval = saved_[4];
  options().keepalive_count = saved_[5];
  dnscache_clear();
}

bool NetworkTest::logged(const std::string& text) {
  ReadLock lock(global.logbuffer->lock);
  for (LOGBUFFER_ENTRY* e = global.logbuffer->newest; e != nullptr; e = e->older)
    if (std::strstr(e->line, text.c_str()) != nullptr) return true;
  return false;
}

sockaddr_in loopback(int port, const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A client socket connected to 127.0.0.1:port, or -1.
int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A client socket connected to [::1]:port, or -1.
int dial6(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qvtest
