/*
 * Speaks the client side of SOCKS 4 and SOCKS 5 CONNECT over a Socket already connected to the
 * proxy. Every request goes out through send_all, which puts the socket in blocking mode and
 * flushes. Every reply is taken by read_exact, which loops until the exact byte count has arrived.
 * socks5_connect runs the greeting, an optional user and password exchange and the connect
 * request, in that order.
 */
#include "net/socks_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ip_address.h"
#include "core/log.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// Reads exactly n bytes: a reply may arrive in more than one segment.
bool read_exact(Socket* s, unsigned char* buf, int n, int timeout) {
  int got = 0;
  while (got < n) {
    int k = s->Read(reinterpret_cast<char*>(buf) + got, n - got, timeout);
    // Time-out or end of stream (0) and error (-1) both end the exchange; 5 of 8 reply bytes
    // followed by silence gives false after the time-out.
    if (k <= 0) return false;
    got += k;
  }
  return true;
}

bool send_all(Socket* s, const unsigned char* buf, size_t n) {
  s->Blocking(true);
  s->Write(reinterpret_cast<const char*>(buf), static_cast<int>(n));
  // Success rests on Flush: 0 means the queue went out, and failed catches a connection given up
  // during the send.
  return s->Flush() == 0 && !s->failed;
}

// Both lengths of RFC 1929 are one byte.
void append_counted(std::vector<unsigned char>& out, const char* text) {
  // Cut to 255 so that the length fits its byte; a 300-character password sends only its first 255
  // characters.
  size_t n = std::min<size_t>(std::strlen(text), 255);
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), text, text + n);
}

int socks5_authenticate(Socket* s, const SocksRequest& r, int method) {
  // Method 0 is no authentication and 2 is user name and password, the only two the greeting
  // offers; any other reply fails.
  if (method == 0) return 1;
  if (method != 2) return socks_failure(r, "socks5", "no acceptable authentication method");
  // Both optionals must hold a value and the user name must be non-empty; an empty password
  // passes.
  if (r.user == nullptr || !*r.user || (*r.user)->empty() || r.password == nullptr || !*r.password)
    return socks_failure(r, "socks5", "server wants a user name but none is configured");
  std::vector<unsigned char> request{0x01};
  append_counted(request, (*r.user)->c_str());
  append_counted(request, (*r.password)->c_str());
  unsigned char reply[2];
  if (!send_all(s, request.data(), request.size()) || !read_exact(s, reply, 2, r.timeout) ||
      reply[1] != 0)
    return socks_failure(r, "socks5", "authentication refused");
  return 1;
}

// Bytes of the bound address and port that follow the first four reply bytes.
int socks5_bound_length(Socket* s, const SocksRequest& r, unsigned char type) {
  // Type 1 is IPv4, 4 is IPv6 and 3 is a name whose length byte is read here, so a 10-character
  // name gives 12; any other type reads only the port.
  switch (type) {
    case 0x01:
      return 4 + 2;
    case 0x04:
      return 16 + 2;
    case 0x03: {
      unsigned char n;
      if (!read_exact(s, &n, 1, r.timeout)) return -1;
      return n + 2;
    }
    default:
      return 2;
  }
}

}  // namespace

int socks_failure(const SocksRequest& r, const char* version, const char* why) {
  putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s to %s: %s", r.client_name.c_str(), version,
         r.server_name.c_str(), why);
  return -2;
}

int socks4_connect(Socket* s, const SocksRequest& r) {
  const AddressList addresses = net_dns(r.host.c_str());
  if (addresses.empty()) return -3;
  // The protocol carries IPv4 only.
  auto v4 = std::find_if(addresses.begin(), addresses.end(),
                         [](const IpAddress& a) { return a.family == AF_INET; });
  if (v4 == addresses.end()) return socks_failure(r, "socks4", "no IPv4 address");
  // version, CONNECT, port, address, user id, terminating zero: at most 63 bytes.
  constexpr size_t kRequestMax = 63;
  constexpr size_t kFixed = 8;
  unsigned char request[kRequestMax];
  request[0] = 0x04;
  request[1] = 0x01;
  request[2] = static_cast<unsigned char>((r.port >> 8) & 0xff);
  request[3] = static_cast<unsigned char>(r.port & 0xff);
  std::memcpy(request + 4, v4->bytes.data(), 4);
  // At most kRequestMax - kFixed - 1 = 54 bytes of user id, which leaves room for the terminating
  // zero; a longer id is cut.
  size_t user = std::min(r.user_id.size(), kRequestMax - kFixed - 1);
  std::memcpy(request + kFixed, r.user_id.data(), user);
  request[kFixed + user] = 0;
  if (!send_all(s, request, kFixed + user + 1))
    return socks_failure(r, "socks4", "request not sent");
  unsigned char reply[8];
  if (!read_exact(s, reply, 8, r.timeout)) return socks_failure(r, "socks4", "no complete reply");
  // Only the second reply byte is examined; the other seven are read so that the stream is left
  // just past the reply.
  switch (reply[1]) {
    case 0x5a:
      return 1;
    case 0x5b:
      return socks_failure(r, "socks4", "request rejected");
    case 0x5c:
    case 0x5d:
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4 to %s: identification failed",
             r.client_name.c_str(), r.server_name.c_str());
      return -4;
    default:
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4 to %s: unknown reply %u",
             r.client_name.c_str(), r.server_name.c_str(), reply[1]);
      return -1;
  }
}

int socks5_connect(Socket* s, const SocksRequest& r) {
  size_t host_len = r.host.size();
  // A longer name cannot be sent whole, and a cut one would reach some other host.
  if (host_len > 255) return socks_failure(r, "socks5", "host name longer than 255 characters");

  const unsigned char greeting[] = {0x05, 0x02, 0x00, 0x02};
  unsigned char method[2];
  if (!send_all(s, greeting, sizeof greeting) || !read_exact(s, method, 2, r.timeout))
    return socks_failure(r, "socks5", "no method reply");
  if (socks5_authenticate(s, r, method[1]) != 1) return -2;

  std::vector<unsigned char> request{0x05, 0x01, 0x00};
  // An IPv6 literal goes as the address it is: a server would not resolve "[::1]" as a name.
  const std::optional<IpAddress> literal = IpAddress::parse(r.host);
  if (literal && literal->is_v6()) {
    request.push_back(0x04);
    request.insert(request.end(), literal->bytes.begin(), literal->bytes.end());
  } else {
    request.push_back(0x03);
    append_counted(request, r.host.c_str());
  }
  request.push_back(static_cast<unsigned char>((r.port >> 8) & 0xff));
  request.push_back(static_cast<unsigned char>(r.port & 0xff));
  unsigned char reply[4];
  if (!send_all(s, request.data(), request.size()) || !read_exact(s, reply, 4, r.timeout))
    return socks_failure(r, "socks5", "no connect reply");
  if (reply[1] != 0) return socks_failure(r, "socks5", "connect refused");
  int rest = socks5_bound_length(s, r, reply[3]);
  // The buffer holds at least one byte, so data() is usable even when rest is -1; the rest < 0
  // test then fails before any read.
  std::vector<unsigned char> bound(static_cast<size_t>(std::max(rest, 1)));
  if (rest < 0 || !read_exact(s, bound.data(), rest, r.timeout))
    return socks_failure(r, "socks5", "short connect reply");
  return 1;
}
