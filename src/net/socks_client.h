// Opening a tunnel through a SOCKS 4 or 5 server over an already open socket to it. Each reply
// is awaited for `timeout` seconds per read, and may arrive in several segments; a server that
// says nothing for that long fails the exchange. No lock: the socket belongs to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class Socket;

struct SocksRequest {
  std::string host;  // the target, a name or an address literal
  int port = 0;
  int timeout = 0;  // seconds per read of a reply, above 0
  // SOCKS 4: the user id sent; SOCKS 5: the user name and password offered when asked.
  std::string_view user_id;
  const std::optional<std::string>* user = nullptr;
  const std::optional<std::string>* password = nullptr;
  // For the logs: who the tunnel is for, and which server it goes to.
  std::string client_name;
  std::string server_name;
};

// SOCKS 4 CONNECT: 1 granted, -1 unknown answer, -2 refused or bad reply, -3 host not
// resolvable, -4 identification failure.
int socks4_connect(Socket* server, const SocksRequest& request);
// SOCKS 5 CONNECT (no authentication, or user name and password): 1 connected, -2 any failure.
int socks5_connect(Socket* server, const SocksRequest& request);
// Logs why a SOCKS exchange failed and returns -2.
int socks_failure(const SocksRequest& request, const char* version, const char* why);
