// Opening the request's upstream connection: a pooled socket for its host when one is left,
// else a new one, through a SOCKS server or a CONNECT parent where the request is forwarded so.
#include <optional>

#include "base/c_string.h"
#include "config/general.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/exchange_parts.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/serverpool.h"
#include "http/transfer.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/socket_options.h"
#include "net/socks_client.h"

namespace {

// Where the request's upstream socket is kept in the server pool.
struct PoolKey {
  const char* protocol;
  const char* host;
  int port;
};

PoolKey pool_key(const CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  PoolKey key{h->protocol.empty() ? "http" : h->protocol.c_str(), h->host.c_str(), h->port};
  if (c->forward_type == FORWARD_HTTP_PROXY) {
    if (!c->forward_host.empty()) key.host = c->forward_host.c_str();
    key.port = c->forward_port;
  }
  return key;
}

int pooled_socket_take(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  const bool private_upstream = c->tunnel_id == c->id;
  // A body cannot be sent again when a common socket turns out stale, so those requests only
  // use an upstream socket that belongs to their own client.
  if (global.serverpool == nullptr ||
      (!private_upstream && (h->type == HEADER_CONNECT || header_declares_body(h))))
    return -1;
  PoolKey key = pool_key(c);
  // A pooled socket is used only when it can take the request now (the pool looked).
  bool writable = false;
  Socket* s = global.serverpool->Find(key.protocol, key.host, key.port, c_str_or_null(h->username),
                                      c_str_or_null(h->password), c->tunnel_id, &writable);
  if (s == nullptr) return -1;
  if (!writable) {
    net_linger_off(s->fd);
    delete s;
    putlog(LOG_WARNING | LOG_NETWORK, "server pool returned an unusable socket");
    return -1;
  }
  c->server.reset(s);
  c->flags |= CONN_REUSED;
  c->server_keepalive = 1;
  putlog(LOG_DEBUG | LOG_NETWORK, "reusing a %s socket from connection pool%s",
         private_upstream ? "private" : "common",
         (h->flags & HEADER_HAS_LENGTH) ? " for POST" : "");
  return s->fd;
}

std::optional<IpAddress> source_address(CONNECTION_T* c) {
  if (network_section != nullptr) return network_section->interface_select(selectors_of(c));
  return std::nullopt;
}

// Opens the upstream for the connection's forwarding kind; the descriptor or a negative error.
int upstream_open(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  const std::optional<IpAddress> source = source_address(c);
  const bool through_parent = c->forward_type != FORWARD_DIRECT;
  int fd;
  if (through_parent) {
    fd = net_connect(c_str_or_null(c->forward_host), c->forward_port, source, c->ctimeout);
  } else {
    // Straight to the origin, the connection goes to the addresses the request's rules judged,
    // never to a second answer of the resolver.
    const std::vector<IpAddress>* addresses = request_address(c);
    if (addresses == nullptr) return -3;
    fd = net_connect_addresses(*addresses, h->port, source, c->ctimeout, h->host.c_str());
    if (fd < 0) net_dns_purge(h->host.c_str());
  }
  if (fd < 0) {
    // A parent that does not answer in time is told apart like a server that does not.
    const int failed = fd == NET_CONNECT_TIMEOUT ? fd : -2;
    switch (c->forward_type) {
      case FORWARD_HTTP_PROXY:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed", client_ip(c));
        return fd;
      case FORWARD_SOCKS4:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to socks4 server failed", client_ip(c));
        return failed;
      case FORWARD_SOCKS5:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to socks5 server failed", client_ip(c));
        return failed;
      case FORWARD_CONNECT_PROXY:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to proxy failed", client_ip(c));
        return failed;
      default:
        return fd;
    }
  }
  c->server = std::make_unique<Socket>(fd);
  int tunnel = 1;
  if (c->forward_type == FORWARD_SOCKS4) tunnel = proxy_socks4(c);
  if (c->forward_type == FORWARD_SOCKS5) tunnel = proxy_socks5(c);
  if (c->forward_type == FORWARD_CONNECT_PROXY) tunnel = proxy_connect(c);
  if (tunnel != 1) {
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to %s failed", client_ip(c),
           c->forward_type == FORWARD_CONNECT_PROXY ? "proxy" : "socks server");
    c->server.reset();
    return tunnel < 0 ? tunnel : -2;
  }
  return fd;
}

}  // namespace

ExtensionPoint<void(CONNECTION_T*)> url_commands_take;
ExtensionPoint<bool(CONNECTION_T*)> url_commands_referer;
ExtensionPoint<void(CONNECTION_T*)> url_commands_logged;
ExtensionPoint<void(CONNECTION_T*)> url_commands_location;
ExtensionPoint<bool(const CONNECTION_T*, const char* name, const char** options)>
    url_commands_lookup;
ExtensionPoint<StringList(const CONNECTION_T*)> url_commands_listed;

bool url_command_present(const CONNECTION_T* connection, const char* name, const char** options) {
  const char* found = nullptr;
  bool present = connection != nullptr && connection->url_commands != nullptr &&
                 url_commands_lookup.ask(false, connection, name, &found);
  if (options != nullptr) *options = present ? found : nullptr;
  return present;
}

int protocol_start(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  c->server_keepalive = 0;
  LogEntry& log = c->log;
  if (c->forward_type == FORWARD_HTTP_PROXY || c->forward_type == FORWARD_SOCKS4 ||
      c->forward_type == FORWARD_CONNECT_PROXY) {
    log.peer = c->forward_host.empty() ? "-" : c->forward_host;
  } else {
    log.peer = host_of(c);
    log.set_peercode(PEER_DIRECT);
  }
  int fd = pooled_socket_take(c);
  if (fd < 0) {
    fd = upstream_open(c);
    if (fd < 0) return fd;
    if ((c->flags & CONN_TLS) && !c->server->Encrypt(1, c_str_or_null(c->header->host))) {
      c->server.reset();
      return -2;
    }
  }
  c->server->Set_send_timeout(c->timeout);
  return fd;
}

int protocol_reconnect(CONNECTION_T* connection) {
  connection->server.reset();
  if (connection->client != nullptr) connection->client->Flush();
  return protocol_start(connection);
}

namespace {

// The tunnel a SOCKS server is asked for: the request's host and port, with the names the logs
// give the client and the server.
std::optional<SocksRequest> socks_request(const CONNECTION_T* c, const char* version) {
  SocksRequest r;
  r.client_name = c->ip.empty() ? "client" : c->ip;
  r.server_name = host_of(c);
  if (c->server == nullptr || c->header == nullptr || c->header->host.empty() ||
      c->header->port <= 0 || c->header->port > 65535) {
    socks_failure(r, version, "no target");
    return std::nullopt;
  }
  r.host = c->header->host;
  r.port = c->header->port;
  // Reply reads need a real wait: a time-out of 0 would give up before the server could answer.
  r.timeout = c->timeout > 0 ? c->timeout : CONN_DEFAULT_TIMEOUT;
  r.user_id = options().run_user;
  r.user = &c->forward_user;
  r.password = &c->forward_password;
  return r;
}

}  // namespace

int proxy_socks4(CONNECTION_T* connection) {
  const std::optional<SocksRequest> r = socks_request(connection, "socks4");
  return r ? socks4_connect(connection->server.get(), *r) : -2;
}

int proxy_socks5(CONNECTION_T* connection) {
  const std::optional<SocksRequest> r = socks_request(connection, "socks5");
  return r ? socks5_connect(connection->server.get(), *r) : -2;
}
