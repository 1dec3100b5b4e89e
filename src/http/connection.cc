#include "http/connection.h"

#include <cstdlib>

#include "base/filebuf.h"
#include "base/misc.h"
#include "core/log.h"
#include "http/header.h"
#include "net/socket.h"

CONNECTION_RELEASE_HOOKS connection_release_hooks;

namespace {

void free_string(char*& field) {
  free(field);
  field = nullptr;
}

// Ends the request's use of its cache object. A failed transfer cancels keep-alive on both
// sides: neither peer can be trusted to be at a message boundary.
void release_cache(CONNECTION_T* c) {
  bool failed = c->flags & CONN_FAILED;
  if (failed) {
    c->server_keepalive = 0;
    c->keepalive = 0;
  }
  if (c->cache && connection_release_hooks.cache_release)
    connection_release_hooks.cache_release(c->cache, failed, (c->flags & CONN_CACHING) != 0);
  c->cache = nullptr;
}

void release_body_objects(CONNECTION_T* c) {
  if (c->url_commands && connection_release_hooks.url_commands_free)
    connection_release_hooks.url_commands_free(c->url_commands);
  c->url_commands = nullptr;
  if (c->htmlstream && connection_release_hooks.htmlstream_free)
    connection_release_hooks.htmlstream_free(c->htmlstream);
  c->htmlstream = nullptr;
  delete c->postdata;
  c->postdata = nullptr;
}

// Hands a reusable upstream socket to the server pool under the key of the request it served
// (the parent proxy's address for requests sent through an HTTP parent), else destroys it.
void release_server(CONNECTION_T* c) {
  if (c->server == nullptr) return;
  bool pooled = false;
  const HEADER* h = c->header;
  if (c->server_keepalive == 1 && h && !h->host.empty() &&
      connection_release_hooks.server_pool_add) {
    const char* host = h->host.c_str();
    int port = h->port;
    if (c->forward_type == FORWARD_HTTP_PROXY && c->forward_host) {
      host = c->forward_host;
      port = c->forward_port;
    }
    pooled = connection_release_hooks.server_pool_add(c->server, h->protocol.c_str(), host, port,
                                                      c_str_or_null(h->username),
                                                      c_str_or_null(h->password), c->tunnel_id);
  }
  if (!pooled) delete c->server;
  c->server = nullptr;
}

void clear_request_fields(CONNECTION_T* c) {
  free_string(c->forward_host);
  c->forward_port = 0;
  c->forward_type = FORWARD_DIRECT;
  http_header_free(c->rheader);
  c->rheader = nullptr;
  c->variables.clear();
  c->groups.clear();
  c->profiles.clear();
  c->access = 0;
  c->received = 0;
  c->upload_size = 0;
  c->server_keepalive = -1;
  c->buffer_deadline = 0;
  http_header_free(c->header);
  c->header = nullptr;
  for (int& score : c->vostrines) score = -1;
}

}  // namespace

CONNECTION_T::CONNECTION_T() {
  for (int& score : vostrines) score = -1;
}

const char* client_ip(const CONNECTION_T* connection) {
  return connection->ip != nullptr ? connection->ip : "";
}

CONNECTION_T* connection_new() {
  return new CONNECTION_T();
}

int connection_reset(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  if (c->flags & CONN_FAILED) putlog(LOG_WARNING, "[IP:%s] process: transfer failed", client_ip(c));
  release_cache(c);
  release_body_objects(c);
  // The upstream socket is released while the request head still names its pool key.
  release_server(c);
  clear_request_fields(c);
  c->log.Reset();
  if (c->flags & CONN_CLIENT_GONE) return 0;
  c->requests++;
  c->flags = 0;
  if (c->client) c->client->Flush();
  return 1;
}

void connection_free(CONNECTION_T* connection) {
  if (connection == nullptr) return;
  CONNECTION_T* c = connection;
  if (connection_release_hooks.server_pool_close_tunnel && c->tunnel_id != CONN_NO_TUNNEL)
    connection_release_hooks.server_pool_close_tunnel(c->tunnel_id);
  c->profiles.clear();
  c->groups.clear();
  c->variables.clear();
  for (char** field :
       {&c->ip, &c->interface, &c->user, &c->auth_user, &c->negotiate_data, &c->proxy_authorization,
        &c->forward_user, &c->forward_password, &c->forward_domain, &c->forward_host, &c->dn})
    free_string(*field);
  atom_release(c->stats);
  c->stats = nullptr;
  // A record closed in the middle of a request (no reset ran) still owns its request
  // objects; release them rather than leak them. After a reset these are all null.
  release_cache(c);
  release_body_objects(c);
  delete c->server;
  c->server = nullptr;
  http_header_free(c->header);
  c->header = nullptr;
  http_header_free(c->rheader);
  c->rheader = nullptr;
  delete c;
}
