// What the tests of listening, accepting and connecting share, in net and in the connection
// record that wraps an accepted client: the diagnostic lines caught in the log buffer, the
// network events counted, the globals the listening code tunes put back, and loopback clients.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

#include "net/network.h"

namespace qvtest {

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Whether some line in the log buffer holds `text`.
  static bool logged(const std::string& text);

  // The network events seen since the test started, by kind.
  static std::map<NetEvent, int> events;

 private:
  static void count_event(NetEvent event);
  std::vector<int> saved_;
};

sockaddr_in loopback(int port, const char* address = "127.0.0.1");
// A client socket connected to 127.0.0.1:port, or -1.
int dial(int port);
// A client socket connected to [::1]:port, or -1.
int dial6(int port);

}  // namespace qvtest
