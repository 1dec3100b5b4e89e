#include "http/connection.h"

#include <cstring>
#include <vector>

#include "base/atom.h"
#include "base/c_string.h"
#include "base/filebuf.h"
#include "config/general.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/serverpool.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// Ends the request's use of its cache object. A failed transfer cancels keep-alive on both
// sides: neither peer can be trusted to be at a message boundary.
void release_cache(CONNECTION_T* c) {
  bool failed = c->flags & CONN_FAILED;
  if (failed) {
    c->server_keepalive = 0;
    c->keepalive = 0;
  }
  connection_cache_drop(c, failed);
}

void release_body_objects(CONNECTION_T* c) {
  c->url_commands.clear();
  c->htmlstream.reset();
  c->postdata.reset();
}

// Hands a reusable upstream socket to the server pool under the key of the request it served
// (the parent proxy's address for requests sent through an HTTP parent), else destroys it.
void release_server(CONNECTION_T* c) {
  if (c->server == nullptr) return;
  bool pooled = false;
  const HEADER* h = c->header.get();
  if (c->server_keepalive == 1 && h && !h->host.empty()) {
    const std::string* host = &h->host;
    int port = h->port;
    if (c->forward_type == FORWARD_HTTP_PROXY && !c->forward_host.empty()) {
      host = &c->forward_host;
      port = c->forward_port;
    }
    pooled = serverpool_add(c->server.get(), h->protocol.c_str(), host->c_str(), port,
                            c_str_or_null(h->username), c_str_or_null(h->password), c->tunnel_id);
  }
  // A pooled socket belongs to the pool now.
  if (pooled) static_cast<void>(c->server.release());
  c->server.reset();
}

void clear_request_fields(CONNECTION_T* c) {
  c->forward_host.clear();
  c->forward_port = 0;
  c->forward_type = FORWARD_DIRECT;
  header_give_back(c->rheader);
  variables_clear(c);
  c->groups.clear();
  c->profiles.clear();
  // Who the user is and what the rule granted are proved and granted anew by every request: a
  // kept-alive connection may carry several users (behind a trusted proxy) and a bypass or a
  // name must never pass from one request to the next.
  c->user.clear();
  c->proven_user.clear();
  c->dn.clear();
  c->interface_user.clear();
  c->interface_password.clear();
  c->access = 0;
  c->bypass = 0;
  c->address = RequestAddress{};
  c->received = 0;
  c->upload_size = 0;
  c->server_keepalive = -1;
  c->buffer_deadline = 0;
  header_give_back(c->header);
  for (int& score : c->vostrines) score = -1;
}

}  // namespace

ExtensionPoint<void(CacheHandle* object, bool failed, bool caching)> cache_object_release;

void AtomRelease::operator()(Atom* atom) const {
  atom_release(atom);
}

namespace {

// Storage a thread keeps for the next head and the next request's variables. The flags are
// trivially destructible, so they still answer while a late destructor runs at thread exit.
constexpr size_t kSpareLinesMax = 256;
constexpr size_t kSpareVariablesMax = 128;
constexpr size_t kSpareHeadsMax = 4;
// Larger strings are given back: a spare keeps what a usual line needs, not what one odd head had.
constexpr size_t kSpareBytesMax = 512;

thread_local bool head_pool_gone = false;
thread_local bool variables_gone = false;

using VariableNode = std::map<std::string, std::string>::node_type;

struct LocalHeadPool : HeadPool {
  ~LocalHeadPool() { head_pool_gone = true; }
};

struct SpareVariables {
  std::vector<VariableNode> nodes;
  ~SpareVariables() { variables_gone = true; }
};

std::vector<VariableNode>* spare_variables() {
  if (variables_gone) return nullptr;
  thread_local SpareVariables kept;
  return &kept.nodes;
}

bool worth_keeping(const std::string& a, const std::string& b) {
  return a.capacity() + b.capacity() <= kSpareBytesMax;
}

// A head's text and URL may be as long as the head bound allows; a spare keeps a usual one's.
void shrink_long(std::string& text) {
  if (text.capacity() > kSpareBytesMax * 8) std::string().swap(text);
}

}  // namespace

HeadPool* HeadPool::local() {
  if (head_pool_gone) return nullptr;
  thread_local LocalHeadPool pool;
  return &pool;
}

void HeadPool::keep_lines(std::list<HTTP_HEADER>& lines) {
  while (!lines.empty() && lines_.size() < kSpareLinesMax) {
    auto first = lines.begin();
    if (worth_keeping(first->name, first->value))
      lines_.splice(lines_.end(), lines, first);
    else
      lines.erase(first);
  }
}

std::unique_ptr<HEADER> HeadPool::take() {
  if (heads_.empty()) return std::make_unique<HEADER>();
  std::unique_ptr<HEADER> head = std::move(heads_.back());
  heads_.pop_back();
  return head;
}

void HeadPool::give_back(std::unique_ptr<HEADER> head) {
  if (head == nullptr) return;
  keep_lines(head->headers);
  keep_lines(head->filtered);
  if (heads_.size() >= kSpareHeadsMax) return;
  // Copying the initial head in empties every string in place (each keeps its block) and sets
  // every other field back, whatever fields the record gains later.
  static const HEADER kInitial;
  *head = kInitial;
  shrink_long(head->raw);
  shrink_long(head->url);
  shrink_long(head->file);
  shrink_long(head->rule_file);
  heads_.push_back(std::move(head));
}

void HeadPool::line_add(std::list<HTTP_HEADER>& lines, int type, std::string_view name,
                        std::string_view value) {
  if (lines_.empty()) {
    lines.push_back(HTTP_HEADER{type, std::string(name), std::string(value)});
    return;
  }
  lines.splice(lines.end(), lines_, lines_.begin());
  HTTP_HEADER& line = lines.back();
  line.type = type;
  line.name.assign(name);
  line.value.assign(value);
}

void header_line_add(std::list<HTTP_HEADER>& lines, int type, std::string_view name,
                     std::string_view value) {
  if (HeadPool* pool = HeadPool::local()) {
    pool->line_add(lines, type, name, value);
  } else {
    lines.push_back(HTTP_HEADER{type, std::string(name), std::string(value)});
  }
}

void header_give_back(std::unique_ptr<HEADER>& head) {
  if (HeadPool* pool = HeadPool::local())
    pool->give_back(std::move(head));
  else
    head.reset();
}

void variable_set(CONNECTION_T* c, std::string_view key, std::string_view value) {
  thread_local std::string lookup;
  lookup.assign(key);
  auto found = c->variables.find(lookup);
  if (found != c->variables.end()) {
    found->second.assign(value);
    return;
  }
  std::vector<VariableNode>* spares = spare_variables();
  if (spares == nullptr || spares->empty()) {
    c->variables.emplace(lookup, value);
    return;
  }
  VariableNode node = std::move(spares->back());
  spares->pop_back();
  node.key().assign(key);
  node.mapped().assign(value);
  c->variables.insert(std::move(node));
}

void variables_clear(CONNECTION_T* c) {
  std::vector<VariableNode>* spares = c->variables.empty() ? nullptr : spare_variables();
  while (spares != nullptr && !c->variables.empty() && spares->size() < kSpareVariablesMax) {
    VariableNode node = c->variables.extract(c->variables.begin());
    if (worth_keeping(node.key(), node.mapped())) spares->push_back(std::move(node));
  }
  c->variables.clear();
}

HEADER* header_new() {
  HeadPool* pool = HeadPool::local();
  return pool != nullptr ? pool->take().release() : new HEADER();
}

void http_header_free(HEADER* header) {
  std::unique_ptr<HEADER> head(header);
  header_give_back(head);
}

HEADER* http_header_dup(const HEADER* header) {
  return header != nullptr ? new HEADER(*header) : nullptr;
}

CONNECTION_T::CONNECTION_T() {
  for (int& score : vostrines) score = -1;
}

CONNECTION_T::~CONNECTION_T() = default;

const char* client_ip(const CONNECTION_T* connection) {
  return connection->ip.c_str();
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
  if (c->tunnel_id != CONN_NO_TUNNEL) serverpool_close_tunnel(c->tunnel_id);
  // A record closed in the middle of a request (no reset ran) may still be using a cache
  // object; everything else it owns goes with it.
  release_cache(c);
  delete c;
}

const std::vector<IpAddress>* request_address(CONNECTION_T* c) {
  RequestAddress& a = c->address;
  if (a.state == RequestAddress::State::unknown) {
    a.state = RequestAddress::State::unresolvable;
    if (c->header != nullptr) a.addresses = net_dns(c->header->host.c_str());
    if (!a.addresses.empty()) a.state = RequestAddress::State::resolved;
  }
  return a.state == RequestAddress::State::resolved ? &a.addresses : nullptr;
}

int set_general_properties(CONNECTION_T* c) {
  GeneralProperties p;
  if (general_section != nullptr) p = general_section->properties_get(selectors_of(c));
  c->timeout = p.timeout;
  c->keeptimeout = p.keeptimeout;
  return c->ctimeout = p.ctimeout;
}

CONNECTION_T* connection_accept(int timeout) {
  std::optional<NetAccepted> accepted = net_accept(timeout);
  if (!accepted) return nullptr;
  CONNECTION_T* c = connection_new();
  c->client = std::make_unique<Socket>(accepted->fd);
  c->port = accepted->port;
  c->ip = accepted->peer;
  c->interface = accepted->local;
  c->log.client = accepted->peer;
  c->log.interface = accepted->local;
  c->log.port = std::to_string(accepted->port);
  return c;
}

void net_close(CONNECTION_T* connection) {
  if (connection == nullptr) return;
  net_client_closed(client_ip(connection), connection->requests);
  connection->client.reset();
  connection_free(connection);
}

void connection_cache_drop(CONNECTION_T* c, bool failed) {
  if (c->cache != nullptr)
    cache_object_release.notify(c->cache, failed, (c->flags & CONN_CACHING) != 0);
  c->cache = nullptr;
  c->flags &= ~CONN_CACHING;
}
