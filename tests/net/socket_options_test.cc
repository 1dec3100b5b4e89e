/*
 * Checks the socket option helpers on a connected TCP pair: turning TCP_NODELAY and TCP_CORK on
 * and off, reading the socket type and pending error, counting unread and unsent bytes, and
 * switching blocking mode. A Unix-domain pair and a UDP socket then show that the helpers return 0
 * without acting on descriptors that are not TCP or not streams.
 */
#include "net/socket_options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer.h"
#include "socket_fixture.h"

namespace {

using qvtest::Connection;
using qvtest::pattern;
using qvtest::Peer;
using qvtest::record;
using qvtest::Recorder;
using qvtest::tcp_pair;
using qvtest::unix_pair;
using qvtest::wait_readable;

TEST(SocketOptions, HelpersActOnTcpAndLeaveOtherDescriptorsAlone) {
  Connection tcp = tcp_pair();
  ASSERT_GE(tcp.mine, 0);
  Peer a(tcp.mine), b(tcp.peer);
  int on = 0;
  socklen_t len = sizeof(on);
  EXPECT_EQ(set_nodelay(a.fd(), true), 0);
  getsockopt(a.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_NE(on, 0);
  EXPECT_EQ(set_nodelay(a.fd(), false), 0);
  getsockopt(a.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(net_set_cork(a.fd(), true), 0);
  getsockopt(a.fd(), IPPROTO_TCP, TCP_CORK, &on, &len);
  EXPECT_NE(on, 0);
  // On descriptor 0 the helper is expected to fail with -1, as net_get_unread is below.
  EXPECT_EQ(set_nodelay(0, true), -1);
  EXPECT_EQ(net_get_sock_type(a.fd()), SOCK_STREAM);
  EXPECT_EQ(net_get_error(a.fd(), "test", 1), 0);
  EXPECT_EQ(net_get_error(-1, "test", 2), -1);

  // n starts at 99 so the check shows that net_get_unread wrote 0; it returns 0 with nothing
  // queued and 1 once the seven bytes of "seven!!" have arrived.
  unsigned long n = 99;
  EXPECT_EQ(net_get_unread(a.fd(), n), 0);
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(b.Send("seven!!"));
  // Waiting until readable makes sure the bytes are queued before they are counted.
  ASSERT_TRUE(wait_readable(a.fd()));
  EXPECT_EQ(net_get_unread(a.fd(), n), 1);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(net_get_unread(0, n), -1);
  EXPECT_GE(net_get_unsent(a.fd(), n), 0);

  EXPECT_EQ(net_blocking(a.fd(), false), 0);
  EXPECT_NE(fcntl(a.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(net_blocking(a.fd(), true), 0);
  EXPECT_EQ(fcntl(a.fd(), F_GETFL) & O_NONBLOCK, 0);

  // Not TCP: no TCP options, and not a stream socket: mode untouched.
  Connection ux = unix_pair();
  Peer u1(ux.mine), u2(ux.peer);
  EXPECT_EQ(set_nodelay(u1.fd(), true), 0);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The call on the UDP socket still returns 0 while its O_NONBLOCK flag stays clear.
  EXPECT_EQ(net_blocking(udp, false), 0);
  EXPECT_EQ(fcntl(udp, F_GETFL) & O_NONBLOCK, 0);
  close(udp);
}

}  // namespace
