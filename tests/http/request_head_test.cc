#include "http/request_head.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "client_peer.h"
#include "http/connection.h"
#include "http/request.h"

namespace {

using qvtest::ClientPeer;

// Without a template section no page can be sent; the pages themselves are the daemon's
// business (see the integration tests). What is recorded, and that the connection ends,
// is the request handling's.
TEST(HandleRequest, UnusableHeadsAreRecordedAndEndTheConnection) {
  const struct {
    const char* name;
    std::string bytes;
    int status;
    const char* reason;
  } cases[] = {
      {"method only", "GET\r\n\r\n", 400, "request line without HTTP version"},
      {"smuggling framing",
       "POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       400, "both Content-Length and Transfer-Encoding"},
      {"version", "GET http://h/ HTTP/3.0\r\n\r\n", 505, "HTTP version HTTP/3.0 not supported"},
      {"request line", "GET http://h/" + std::string(70000, 'a'), 414,
       "request line longer than 65536 bytes"},
      // Nothing, or half a head, before the time-out: nothing to record.
      {"silent", "", 0, "-"},
      {"half a head", "GET http://h/ HT", 0, "-"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClientPeer p;
    p.put(t.bytes);
    // A refused client that has said all it will is not lingered on.
    if (t.status != 0) shutdown(p.peer, SHUT_WR);
    auto start = std::chrono::steady_clock::now();
    handle_request(p.c);
    // However the client behaves, the worker is free again within the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(p.c->log.status, t.status);
    EXPECT_EQ(p.c->log.reason, t.reason);
    EXPECT_EQ(p.c->keepalive, 0);
    EXPECT_EQ(p.received(), "");
    if (t.status != 0) {
      EXPECT_EQ(p.c->log.filter, "security-restrictions");
      EXPECT_EQ(p.c->log.cachecode_id(), 9);
    }
  }
}

}  // namespace
