// The connection record CONNECTION_T: everything one client connection carries from request to
// request, its creation, the reset between requests and its freeing; and the head record
// HEADER it holds for the request and the response (parsed, read and written in header.h), with
// each worker's pool of spare heads (HeadPool). The
// record owns what it holds through its member types, so nothing is freed twice or forgotten
// (the network layer still resets `client` early: before the rest of the record on close, and
// mid-request when a buffering client gives up); only `cache` is a handle the cache owns. No lock:
// a record belongs to the one worker serving it (or to the client pool while parked); only the
// reference count of `stats` is shared, changed under atomlock.
#pragma once

#include <netinet/in.h>

#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "config/values.h"
#include "core/extension_point.h"
#include "core/log.h"
#include "core/threads.h"
#include "http/url_command.h"

class Socket;
class Filebuf;
class Atom;

// What the connection record holds for one request on behalf of the subsystems above this one:
// the cache's handle on the object it serves or stores (given back through
// cache_object_release) and the content policy's parse of the page (deleted with the request).
// Each of them derives its own type from these, so that this layer owns them without naming
// those types.
struct CacheHandle {};
struct PageParse {
  virtual ~PageParse() = default;
};

// One header line. Type 1 lines are copied when the head is sent; type 0 lines were parsed
// into a HEADER field (and are regenerated from it) or are hop-by-hop (and are dropped).
struct HTTP_HEADER {
  int type = 1;
  std::string name;
  std::string value;
};

// HEADER.flags bits.
enum : unsigned {
  HEADER_SEND_FILTERED = 0x1,      // send `filtered` instead of `headers`
  HEADER_HAS_LENGTH = 0x2,         // Content-Length present
  HEADER_DEFAULT_PORT = 0x4,       // the URL had no port; the scheme's default was used
  HEADER_CREDENTIALS = 0x8,        // URL credentials, Authorization, WWW-Authenticate, 401/407
  HEADER_BODY_PENDING = 0x100000,  // a request body is still to be forwarded
  // A transparent request completed from its Host line: it is handled as an
  // absolute-form request, but its client expects Connection, not
  // Proxy-Connection, in the answer.
  HEADER_ARRIVED_TRANSPARENT = 0x200000,
};

// HEADER.type values.
enum : int {
  HEADER_CONNECT = 0,
  HEADER_RESPONSE = 1,
  HEADER_ABSOLUTE = 2,  // request target is a whole URL
  HEADER_ORIGIN = 3,    // request target is a path (transparent request)
};

// A parsed request or response head; a plain value that owns everything it holds, so a copy
// is independent of its source. An empty string means the head has no such field: the parser
// drops lines without a value, and the code never sets a field to empty text. The two optional
// fields are the exceptions, where empty text is itself a value: a reason phrase may be empty
// (absent: the standard phrase is sent), and so may the media type of "Content-Type: ;x".
struct HEADER {
  std::string raw;  // the head as received, through the empty line
  std::string url;  // "%s://%s:%d%s" of protocol, host, port, file
  int type = HEADER_RESPONSE;
  int version = 1;  // 0 HTTP/0.9 response, 1 HTTP/1.0 or other, 2 HTTP/1.1
  int port = 0;
  int code = -1;                      // status of a response; -1 in requests
  std::optional<std::string> reason;  // a response's reason phrase as received
  size_t content_length = 0;          // meaningful with HEADER_HAS_LENGTH
  int chunked = 0;                    // 1 with "Transfer-Encoding: chunked"
  int keepalive = -1;                 // Connection: -1 absent, 0 close, 1 keep-alive
  int proxy_keepalive = -1;           // Proxy-Connection, likewise
  std::string username;               // URL credentials, decoded
  std::string password;
  std::string method;
  std::string protocol;  // lower case; "http" for origin form, "connect" for CONNECT
  std::string host;      // decoded, canonical (base/url_canonical.h); empty in origin form until
                         // the Host line is read
  std::string file;      // path and query in their canonical form, at least "/"
  // The path as path rules read it (repeated slashes collapsed), while `file` keeps them for the
  // origin; empty when it is `file` itself. Kept in step with `file` by header_file_canonical;
  // rules read it through header_rule_file.
  std::string rule_file;
  std::string referer;
  std::string user_agent;
  std::string location;
  std::string content_type;
  std::string content_encoding;
  std::string accept_encoding;
  std::string www_authenticate;  // several lines joined with "\r\nWWW-Authenticate: "
  std::string authorization;
  std::string range;
  std::string proxy_authenticate_value;
  std::string proxy_authorization;
  std::string host_header;
  std::optional<std::string> content_type_base;  // Content-Type up to the first ';'
  std::string cache_control;
  std::string expires;
  std::string if_modified_since;
  std::string last_modified;
  std::string warning;  // Warning and Age are set by the cache, never parsed
  std::string age;
  std::string x_cache;  // the first X-Cache line only
  std::string x_forwarded_for;
  std::string via;
  std::string encapsulated;
  std::list<HTTP_HEADER> headers;   // every line with a value, in received order
  std::list<HTTP_HEADER> filtered;  // the header filter's result, sent with HEADER_SEND_FILTERED
  unsigned flags = 0;
};

// The path that path rules (URL filter, profiles, redirects, cookies) match.
inline const std::string& header_rule_file(const HEADER& header) {
  return header.rule_file.empty() ? header.file : header.rule_file;
}

// Spare heads and head lines. A head given back is emptied with every string keeping its block
// and handed out again by take; its lines carry the lines of the heads parsed next. A kept-alive
// request then parses into storage it already has. A head that is simply destroyed frees what
// it holds. Each worker uses its own pool (local()); a pool is not shared, so it has no lock.
class HeadPool {
 public:
  HeadPool() = default;
  HeadPool(const HeadPool&) = delete;
  HeadPool& operator=(const HeadPool&) = delete;

  // This thread's pool; null once it is gone (a destructor running late at thread exit).
  static HeadPool* local();

  // A head at its initial values: a spare one when there is one.
  std::unique_ptr<HEADER> take();
  // Keeps the head for a later take (null is accepted); beyond the pool's bound it is freed.
  void give_back(std::unique_ptr<HEADER> head);
  // Appends a line to `lines`, in a spare line (and its strings) when there is one.
  void line_add(std::list<HTTP_HEADER>& lines, int type, std::string_view name,
                std::string_view value);

  size_t spare_heads() const { return heads_.size(); }
  size_t spare_lines() const { return lines_.size(); }

 private:
  void keep_lines(std::list<HTTP_HEADER>& lines);

  std::list<HTTP_HEADER> lines_;
  std::vector<std::unique_ptr<HEADER>> heads_;
};

// The calls below go through this thread's pool, and work without one.
// Appends a line to a head's list (HeadPool::line_add).
void header_line_add(std::list<HTTP_HEADER>& lines, int type, std::string_view name,
                     std::string_view value);
// Gives a head a request is done with back to the pool; the pointer is left empty.
void header_give_back(std::unique_ptr<HEADER>& head);

// A head is a value: these remain for the code that holds heads by pointer. Null is accepted.
// header_new gives a head at its initial values (HeadPool::take); http_header_free gives it
// back.
HEADER* header_new();
void http_header_free(HEADER* header);
HEADER* http_header_dup(const HEADER* header);

// Request state flags (CONNECTION_T.flags), cleared after every request.
enum : unsigned {
  CONN_BUFFER = 0x00001,           // the response body is collected whole before it is sent
  CONN_REVALIDATE = 0x00002,       // a cached copy is being checked with the origin server
  CONN_VALIDATED = 0x00004,        // the origin server confirmed the cached copy
  CONN_CACHING = 0x00008,          // the response is being written into a new cache object
  CONN_PROXYAUTH = 0x00010,        // credentials already sent to the parent proxy after its 407
  CONN_OFFLINE = 0x00020,          // serve from the cache only
  CONN_PROCESS = 0x00040,          // the response may need processing
  CONN_REUSED = 0x00080,           // the upstream socket came from the server pool
  CONN_CLIENT_CURRENT = 0x00100,   // the client's conditional holds for the copy being revalidated
  CONN_FORCED_ENCODING = 0x00400,  // the proxy asked for a coding the client did not offer
  CONN_FAILED = 0x00800,           // the transfer failed or was aborted
  CONN_HTTPS = 0x01000,            // the request is for an https resource
  CONN_TLS = 0x02000,              // the upstream socket must be switched to TLS
  CONN_CLIENT_GONE = 0x04000,      // the client socket is closed
  CONN_HEAD = 0x10000,             // HEAD request: no body to the client
  CONN_NOSTORE = 0x20000,          // the response must not be stored in the cache
  CONN_STREAM_BODY = 0x40000,      // the request body is streamed upstream, cannot be resent
  // The request's commands came from its Referer: once admitted (and allowed commands), a GET
  // is redirected to its own URL with them in front of the host.
  CONN_REFERER_COMMANDS = 0x80000,
};

// How a request leaves the proxy (forward_type).
enum : int {
  FORWARD_HTTP_PROXY = 0,
  FORWARD_SOCKS4 = 1,
  FORWARD_SOCKS5 = 2,
  FORWARD_CONNECT_PROXY = 3,
  FORWARD_DIRECT = 4,
};

// Rights (CONNECTION_T.access): option position k of the `access` field is bit 2^k.
enum : unsigned {
  ACCESS_INTERFACE = 0x01,     // the web interface
  ACCESS_PROXY = 0x02,         // absolute-URL requests
  ACCESS_TRANSPARENT = 0x04,   // origin-form requests
  ACCESS_HOST_HEADER = 0x08,   // origin-form requests completed from the Host header
  ACCESS_CONNECT = 0x10,       // CONNECT tunnels
  ACCESS_BYPASS = 0x20,        // the URL command "bypass"
  ACCESS_URL_COMMANDS = 0x40,  // URL commands at all
  ACCESS_ALL_RIGHTS = 0x7F,    // what a rule-less admission grants: all of the above
  ACCESS_METRICS = 0x80,       // the interface's metrics pages, without a login; never by default
};

// Checks to skip (CONNECTION_T.bypass); option position k of the `bypass` field is bit 2^k.
enum : unsigned {
  BYPASS_URLFILTER = 0x0001,
  BYPASS_HEADERFILTER = 0x0002,
  BYPASS_MIMEFILTER = 0x0004,
  BYPASS_REDIRECT = 0x0008,
  BYPASS_COOKIEFILTER = 0x0010,
  BYPASS_REWRITE = 0x0020,
  BYPASS_UNUSED_E = 0x0040,
  BYPASS_FORWARD = 0x0080,
  BYPASS_KEYWORD = 0x0100,
  BYPASS_DNSBL = 0x0200,
  BYPASS_UNUSED_0400 = 0x0400,
  BYPASS_ANTIVIRUS = 0x0800,
  BYPASS_UNUSED_I = 0x1000,
  BYPASS_URLBL = 0x2000,
  BYPASS_ALL = 0x3FFF,
};

// CONNECTION_T.auth_flags: the current request still lacks accepted credentials.
constexpr unsigned AUTH_REQUIRED = 0x2;

constexpr unsigned CONN_NO_LIMIT = 0xFFFFFFFF;
constexpr unsigned CONN_NO_TUNNEL = 0xFFFFFFFF;
constexpr int CONN_VOSTRINES = 32;
constexpr int CONN_DEFAULT_TIMEOUT = 60;

// Progress of the connection's NTLM or Negotiate sign-on with its client.
enum class NtlmState : int {
  failed = -1,     // the authentication service failed the last attempt
  challenged = 0,  // no proof yet (or a challenge is outstanding)
  complete = 2,    // the user in auth_user is proven for the life of the connection
};

// What one sign-on handshake may still take: the challenge legs sent so far and the monotonic
// time (ms) by which it must end. Set afresh when a handshake starts (auth/challenge_leg.h).
struct HandshakeBudget {
  int legs = 0;
  long long deadline_ms = 0;
};

// The address a request's host resolved to. The host is resolved at most once per request: the
// rules that judge the address and the connection upstream use the same answer, so a name that
// resolves differently a moment later cannot lead the request to an address no rule saw.
// Every address of both families is kept: the connection may fall back from one to another,
// and each of them is one the rules judged.
struct RequestAddress {
  enum class State { unknown, resolved, unresolvable };
  State state = State::unknown;
  std::vector<IpAddress> addresses;
};

// A reference to a shared Atom goes back through atom_release.
struct AtomRelease {
  void operator()(Atom* atom) const;
};

// Lifetime of each field: C lives as long as the connection, R is reset after every request.
// A string field that is empty is one the connection does not have; the parent proxy's
// credentials are optional because an empty user name or password is still one to send.
struct CONNECTION_T : Handover {
  int thread = -1;                       // C: thread-table entry of the serving worker
  unsigned id = 0;                       // C: client id
  unsigned flags = 0;                    // R: CONN_* bits
  unsigned auth_flags = 0;               // C: 0x2 authentication required / exchange under way
  std::unique_ptr<Socket> client;        // C: closed by net_close before the rest of the record
  std::unique_ptr<Socket> server;        // R: pooled or destroyed after the request
  std::unique_ptr<Socket> auth_service;  // C: open only during one sign-on handshake
  HandshakeBudget handshake;             // C: of the sign-on handshake under way
  NtlmState ntlm_state = NtlmState::challenged;  // C
  std::string ip;                                // C: client address
  int port = 0;                                  // C: listening port the client connected to
  std::string interface;                         // C: local address the client connected to
  int requests = 0;                              // C: requests completed
  int keepalive = -1;                            // C: client side, -1 undecided, 0 close, 1 keep
  int server_keepalive = -1;   // R: upstream side, 1 = may go back to the server pool
  time_t buffer_deadline = 0;  // R: give up a client waiting for a buffered response
  uint64_t received = 0;       // R: response body bytes received
  unsigned download_remaining = CONN_NO_LIMIT;   // C
  unsigned upload_size = 0;                      // R: Content-Length of the request body
  unsigned upload_limit = CONN_NO_LIMIT;         // C
  std::string proxy_authorization;               // C: for the parent proxy
  std::string forward_host;                      // R: chosen parent proxy
  int forward_port = 0;                          // R
  int forward_type = FORWARD_DIRECT;             // R
  std::string user;                              // R: "name@address" of this request's user
  std::string proven_user;                       // R: the name this request's credentials proved
  std::string auth_user;                         // C: proven by NTLM/Negotiate
  std::string negotiate_data;                    // C
  std::string dn;                                // R: directory name of the user
  StringList groups;                             // R
  std::optional<std::string> forward_user;       // C
  std::optional<std::string> forward_password;   // C
  std::string forward_domain;                    // C
  std::string interface_user;                    // R: granted by the matched access rule
  std::string interface_password;                // R
  unsigned access = 0;                           // R: rights of the matched access rule
  unsigned bypass = 0;                           // R: the matched rule's and this request's own
  RequestAddress address;                        // R: what the host resolved to, once
  UrlCommandList url_commands;                   // R
  StringList profiles;                           // R
  CacheHandle* cache = nullptr;                  // R: handle owned by the cache
  std::unique_ptr<HEADER> header;                // R: request head
  std::unique_ptr<HEADER> rheader;               // R: response head
  std::unique_ptr<Filebuf> postdata;             // R: request body
  std::unique_ptr<PageParse> htmlstream;         // R
  std::map<std::string, std::string> variables;  // R: template and log variables (variable_set)
  LogEntry log;                                  // R (Reset at the start of each request)
  std::unique_ptr<Atom, AtomRelease> stats;      // C: one reference to a shared group set
  int auth_scheme = 0;                           // C: 0 Basic, 1 NTLM, 2 Negotiate
  int vostrines[CONN_VOSTRINES];                 // R: site category scores, -1 = none
  unsigned tunnel_id = CONN_NO_TUNNEL;           // C: key of the private upstream socket
  int ctimeout = CONN_DEFAULT_TIMEOUT;           // C: connect timeout, seconds
  int timeout = CONN_DEFAULT_TIMEOUT;            // C: read timeout, seconds
  int keeptimeout = CONN_DEFAULT_TIMEOUT;        // C: idle time before the next request

  CONNECTION_T();
  ~CONNECTION_T();
  CONNECTION_T(const CONNECTION_T&) = delete;
  CONNECTION_T& operator=(const CONNECTION_T&) = delete;
};

// The cache plugs in how its handle is given back; with nothing there the cache is not there
// and the field is just forgotten. The upstream socket goes to the server pool (serverpool.h), or
// is destroyed when there is none. The request is done with its cache object; `failed`: an object
// being written is incomplete.
extern ExtensionPoint<void(CacheHandle* object, bool failed, bool caching)> cache_object_release;

// The client's address as text for logs and rules; "" until the accepting code has set it.
const char* client_ip(const CONNECTION_T* connection);
// Sets a template variable. Variables are made again for every request; the map nodes a reset
// clears stay with the thread (variables_clear), so a kept-alive request fills storage it has.
void variable_set(CONNECTION_T* connection, std::string_view key, std::string_view value);
void variables_clear(CONNECTION_T* connection);
// The addresses of the request's host (an address literal, bracketed or not, is its own), resolved
// on the first call of the request (through the DNS cache) and the same answer on every later
// call; null when the host does not resolve. Never empty otherwise.
const std::vector<IpAddress>* request_address(CONNECTION_T* connection);
// What the rules of every section test: the request's groups and profiles.
inline Selectors selectors_of(const CONNECTION_T* connection) {
  return Selectors{connection->groups, connection->profiles};
}
// Gives the connection the time-outs of the general rule that applies to it (the defaults when
// none does, or without the section); returns the connect time-out.
int set_general_properties(CONNECTION_T* connection);

// A record with every field at its initial value; the accepting code sets client, port, ip,
// interface and the log's client, the main loop sets id.
CONNECTION_T* connection_new();
// Waits up to timeout seconds (-1 = no limit) for a client on any listener and returns its new
// record (client socket, listening port, peer and local address set), or null.
CONNECTION_T* connection_accept(int timeout);
// Counts the close, logs it, destroys the client socket and frees the record. Null is accepted.
void net_close(CONNECTION_T* connection);
// Frees the record and everything it still owns except `client` (the network layer closes
// that first): the private upstream sockets of its client id are closed and a cache object
// still in use is released, as a reset would. Null is accepted.
void connection_free(CONNECTION_T* connection);
// The reset after each request: ends the cache object's use, releases the request's objects
// (upstream socket to the pool when it may be kept), and returns every per-request field to its
// initial value. When the client is still there it then counts the request, clears `flags`
// and flushes the client socket, and returns 1; it returns 0 when the client is gone and the
// caller must close the connection.
int connection_reset(CONNECTION_T* connection);
// Ends the request's use of its cache object (cache_object_release); `failed`: an object being
// written is incomplete and must not be kept.
void connection_cache_drop(CONNECTION_T* connection, bool failed);
