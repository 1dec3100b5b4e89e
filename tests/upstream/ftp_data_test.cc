#include "upstream/ftp_data.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "net/socket.h"
#include "upstream/ftp_control.h"

namespace {

sockaddr_in loopback(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A listener on 127.0.0.1 and the port it got.
uint16_t listen_loopback(int fd) {
  sockaddr_in a = loopback("127.0.0.1", 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A connection to the listener from the given local address.
int connect_from(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from = loopback(source, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to = loopback("127.0.0.1", port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

sockaddr_storage server_at(const char* address) {
  sockaddr_storage s{};
  sockaddr_in a = loopback(address, 21);
  memcpy(&s, &a, sizeof a);
  return s;
}

TEST(FtpDataAccept, TakesOnlyTheServersConnectionAndClosesOthers) {
  Fd listener{socket(AF_INET, SOCK_STREAM, 0)};
  const uint16_t port = listen_loopback(listener.fd);
  Fd stranger{connect_from("127.0.0.2", port)};
  Fd server{connect_from("127.0.0.1", port)};
  Fd accepted{ftp_data_accept(listener.fd, server_at("127.0.0.1"), 5)};
  ASSERT_GE(accepted.fd, 0);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  getpeername(accepted.fd, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_EQ(peer.sin_addr.s_addr, loopback("127.0.0.1", 0).sin_addr.s_addr);
  // The stranger was closed without a byte.
  char byte;
  EXPECT_LE(recv(stranger.fd, &byte, 1, 0), 0);
}

TEST(FtpDataAccept, GivesUpAtTheTimeOutWhenOnlyStrangersCame) {
  Fd listener{socket(AF_INET, SOCK_STREAM, 0)};
  const uint16_t port = listen_loopback(listener.fd);
  Fd stranger{connect_from("127.0.0.3", port)};
  EXPECT_EQ(ftp_data_accept(listener.fd, server_at("127.0.0.1"), 1), -1);
}

struct ArgumentCase {
  std::string text;
  bool safe;
};

class FtpArgument : public testing::TestWithParam<ArgumentCase> {};

TEST_P(FtpArgument, LineEndsAndNulAreNeverSent) {
  EXPECT_EQ(ftp_argument_safe(GetParam().text), GetParam().safe);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  {
    Socket control(pair[0]);
    EXPECT_EQ(ftp_command_send(&control, "DELE", GetParam().text), GetParam().safe);
  }
  char buf[256];
  const ssize_t n = recv(pair[1], buf, sizeof buf, 0);
  close(pair[1]);
  if (GetParam().safe) {
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "DELE " + GetParam().text + "\r\n");
  } else {
    EXPECT_EQ(n, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, FtpArgument,
                         testing::Values(ArgumentCase{"plain name.txt", true},
                                         ArgumentCase{"a\r\nDELE b", false},
                                         ArgumentCase{"a\nDELE b", false},
                                         ArgumentCase{"a\rb", false},
                                         ArgumentCase{std::string("a\0b", 3), false}));

}  // namespace
