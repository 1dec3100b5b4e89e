#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "harness.h"
#include "http/connection.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/socket_options.h"
#include "network_fixture.h"

// The connection record connection_accept builds around a client the listeners took, and what
// closing it tells the network layer.
namespace {

using qvtest::dial;
using qvtest::dial6;
using NetworkTest = qvtest::NetworkTest;

struct ConnectionDeleter {
  void operator()(CONNECTION_T* c) const { net_close(c); }
};
using unique_connection = std::unique_ptr<CONNECTION_T, ConnectionDeleter>;

TEST_F(NetworkTest, AcceptsAClientIntoANewConnectionRecord) {
  int port = qvtest::free_port();
  int slot = net_listen(port, "127.0.0.1");
  ASSERT_GE(slot, 0);
  EXPECT_EQ(socklist[slot].active, 1);
  EXPECT_EQ(socklist[slot].port, port);
  EXPECT_STREQ(socklist[slot].address, "127.0.0.1");
  EXPECT_TRUE(logged("listening on 127.0.0.1:" + std::to_string(port)));

  EXPECT_EQ(connection_accept(0), nullptr) << "nothing is waiting yet";

  int client = dial(port);
  ASSERT_GE(client, 0);
  unique_connection c(connection_accept(5));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ip, "127.0.0.1");
  EXPECT_EQ(c->interface, "127.0.0.1");
  EXPECT_EQ(c->port, port);
  EXPECT_EQ(c->log.client, "127.0.0.1");
  ASSERT_NE(c->client, nullptr);
  EXPECT_FALSE(fcntl(c->client->fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(c->client->fd, F_GETFD) & FD_CLOEXEC);

  // The record's socket is the accepted conversation.
  ASSERT_EQ(write(client, "GET", 3), 3);
  char buf[8] = {};
  EXPECT_EQ(c->client->Read(buf, 3, 5), 3);
  EXPECT_STREQ(buf, "GET");
  ASSERT_EQ(c->client->Write("OK", 2), 2);
  EXPECT_EQ(read(client, buf, 2), 2);

  c->requests = 3;
  c.reset();
  EXPECT_TRUE(logged("127.0.0.1 disconnected after making 3 requests"));
  EXPECT_EQ(events[NetEvent::connection_closed], 1);
  EXPECT_EQ(read(client, buf, sizeof buf), 0) << "closing the record closes the client";
  close(client);
}

TEST_F(NetworkTest, AClientIsAcceptedOnlyOnceItsFirstBytesArrive) {
  int port = qvtest::free_port();
  int slot = net_listen(port, "127.0.0.1");
  ASSERT_GE(slot, 0);
  int client = dial(port);
  ASSERT_GE(client, 0);
  // Connected as far as the client can tell, yet nothing to accept while it says nothing.
  pollfd p{socklist[slot].fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0);
  ASSERT_EQ(write(client, "GET", 3), 3);
  unique_connection c(connection_accept(5));
  ASSERT_NE(c, nullptr);
  unsigned long unread = 0;
  EXPECT_EQ(net_get_unread(c->client->fd, unread), 1);
  EXPECT_EQ(unread, 3u);
  close(client);
}

TEST_F(NetworkTest, ServesListenersInSlotOrderOneConnectionPerCall) {
  int port_a = qvtest::free_port();
  int port_b = qvtest::free_port();
  ASSERT_EQ(net_listen(port_a, "127.0.0.1"), 0);
  ASSERT_EQ(net_listen(port_b, nullptr), 1);
  EXPECT_EQ(socklist[1].address, nullptr);
  EXPECT_TRUE(logged("listening on 0.0.0.0:" + std::to_string(port_b)));

  int b = dial(port_b);
  int a = dial(port_a);
  ASSERT_TRUE(qvtest::eventually([&] {
    pollfd p[2] = {{socklist[0].fd, POLLIN, 0}, {socklist[1].fd, POLLIN, 0}};
    return poll(p, 2, 0) == 2;
  }));
  unique_connection first(connection_accept(5));
  unique_connection second(connection_accept(5));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->port, port_a);
  EXPECT_EQ(second->port, port_b);
  EXPECT_EQ(connection_accept(0), nullptr);
  close(a);
  close(b);
}

TEST_F(NetworkTest, ClosingListenersWakesAWaitingAccept) {
  ASSERT_GE(net_listen(qvtest::free_port(), "127.0.0.1"), 0);
  const pid_t acceptor = qvtest::current_tid();
  const long blocks = qvtest::thread_blocks(acceptor);
  std::thread closer([&] {
    qvtest::wait_asleep(acceptor, blocks);  // the accept is waiting
    net_listen_closeall();
  });
  EXPECT_EQ(connection_accept(30), nullptr);
  closer.join();
}

TEST_F(NetworkTest, ListensAndAcceptsOnIpv6) {
  for (const char* address : {"::1", "[::1]"}) {
    int port = qvtest::free_port();
    int slot = net_listen(port, address);
    ASSERT_GE(slot, 0) << address;
    EXPECT_TRUE(logged(std::string("listening on ") + address + ":" + std::to_string(port)));
    int client = dial6(port);
    ASSERT_GE(client, 0) << address;
    ASSERT_EQ(write(client, "GET", 3), 3);
    unique_connection c(connection_accept(5));
    ASSERT_NE(c, nullptr) << address;
    EXPECT_EQ(c->ip, "::1");
    EXPECT_EQ(c->interface, "::1");
    EXPECT_EQ(c->log.client, "::1");
    EXPECT_EQ(c->port, port);
    EXPECT_EQ(dial(port), -1) << "an IPv6 listener takes no IPv4 client";
    c.reset();
    close(client);
    net_listen_closeall();
  }
}

TEST_F(NetworkTest, AnIpv6ListenerSitsBesideAnIpv4OneOnThePort) {
  int port = qvtest::free_port();
  ASSERT_EQ(net_listen(port, "::"), 0);
  ASSERT_EQ(net_listen(port, nullptr), 1) << "\"::\" must not take the IPv4 addresses too";
  int a = dial(port);
  ASSERT_GE(a, 0);
  ASSERT_EQ(write(a, "x", 1), 1);
  unique_connection c(connection_accept(5));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ip, "127.0.0.1");
  close(a);
}

}  // namespace
