// The upstream HTTP exchange: connecting or reusing a pooled upstream connection, sending the
// request head and body, reading the response head (retrying on stale pooled connections),
// the buffering decision, response checks, relaying the response to the client, CONNECT
// tunnels, keep-alive decisions on both sides and the transfer accounting.
// No lock of its own: everything runs on the worker that owns the connection; the server pool,
// the sections and the registries lock themselves or are read-only.
#pragma once

#include <sys/types.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "config/values.h"
#include "core/extension_point.h"
#include "http/sides.h"

struct CacheHandle;

struct CONNECTION_T;
struct HEADER;
class Filebuf;
enum class ContentDecoding;

// Relays the body of the response head `rheader` from the connection's `server` socket to the
// client, the way the buffering decision says: streamed, or held whole for the checks (a body
// past the download buffer is refused when a check must read it, else passed on as it came).
// Fills the access-log record and gives the response head back. Every gateway that turns
// another protocol into an http response ends here, so its bodies meet the same checks.
void response_body(CONNECTION_T* connection);
// Connects the request's upstream, or takes a usable socket from the server pool. Returns the
// upstream descriptor (>= 0) or a negative error that error_to_template maps to a page.
int protocol_start(CONNECTION_T* connection);
// Destroys `server`, flushes the client and connects again (protocol_start).
int protocol_reconnect(CONNECTION_T* connection);
// The response head from the server, retried on a fresh connection when a pooled one turns
// out stale. Nothing after the client has been answered (or when nothing can be sent any
// more); a head over the size bound is answered with 502 at once. `timeout` is the idle time
// allowed between lines (below 1: no limit).
std::optional<std::string> header_get_reconnect(CONNECTION_T* connection, int timeout);
// The exchange for an http request: 1 when it ended normally (also after a refusal), -1 when
// no response head could be had.
int protocol_http(CONNECTION_T* connection);
// Tunnels a CONNECT request; always 0.
int protocol_connect(CONNECTION_T* connection);
// Answers a CONNECT that gets no tunnel with a status line and an empty body, never a page (the
// client would take it for the remote end's bytes), and the connection is closed after it.
void tunnel_refuse(CONNECTION_T* connection, int status);
// The status for a request whose upstream could not be reached (protocol_start's error): 503
// for a name that does not resolve, 504 for a time-out, 502 otherwise.
int upstream_error_status(int error);
// Answers a request whose upstream could not be reached: a CONNECT with the bare status line,
// anything else with the error's page (error_to_template), both with upstream_error_status
// unless the page configures a status of its own; the record keeps the status sent.
void upstream_failed(CONNECTION_T* connection, int error);
// Opens a tunnel through a parent proxy with CONNECT: 1 when the parent accepted (2xx), -2
// when it refused or did not answer.
int proxy_connect(CONNECTION_T* connection);

// Expect: 100-continue towards the server, for a request whose body is streamed. True when the
// server answered 100 (the interim head has been passed to the client). When the server
// answered with a final head instead, that head is handed back through `final_head` and the
// body must not be sent.
bool handle_expect_and_continue(CONNECTION_T* connection,
                                std::optional<std::string>* final_head = nullptr);

// Keep-alive decisions: the client's (`keepalive`) and the upstream's (`server_keepalive`).
void keepalive_check_client(CONNECTION_T* connection);
void keepalive_check_server(CONNECTION_T* connection);
// False for the response codes after which an upstream connection is not reused.
bool resp_code_check(int code);
// True when the response body must be collected whole before it is sent. Clears CONN_PROCESS
// unless a body check or rewrite wants the body (the buffering-decision processors say so):
// afterwards the flag says whether the body must be read by a check, which then may not pass
// unread.
bool buffer_check(CONNECTION_T* connection);
// Asked when a response body cannot be held whole for the checks (larger than the download
// buffer as it comes or once decoded): true when a check that applies must not let a body it
// has not read pass (a virus scanner that fails closed). Such a response is refused instead of
// passed on unread.
extern ExtensionPoint<bool(CONNECTION_T*)> unread_body_refused;
// Whether the response head announces a body larger than the connection's download buffer.
bool response_exceeds_buffer(CONNECTION_T* connection);
// The deadline for a client waiting on a buffered response that is being cached.
void buffertimeout_set(CONNECTION_T* connection);
void buffertimeout_check(CONNECTION_T* connection);
// The response body checks and modifications of the registered processors: false when a
// check blocked the response.
bool process_response(CONNECTION_T* connection, Filebuf* body);
// Whether the client accepts gzip or deflate (and did not have it forced on its behalf).
bool accepts_encoded_content(CONNECTION_T* connection);
// Encodes a response body in the coding the client accepts (gzip when its Accept-Encoding
// accepts gzip, else deflate when it accepts deflate) and sets the response's Content-Encoding.
// Nothing happens when the proxy forced the coding itself, the client sent no Accept-Encoding,
// or the general rules do not ask for compression. 1 when encoded.
int body_encode(CONNECTION_T* connection, Filebuf* body);
// Removes the codings named by the response's Content-Encoding, unless the decoded body would
// pass max_size bytes. The caller clears the Content-Encoding after `decoded`.
ContentDecoding body_decode(CONNECTION_T* connection, Filebuf* body, size_t max_size = INT_MAX);
// What a body's bytes were when they arrived, to tell afterwards whether the bytes sent on are
// still the same (decoded, rewritten or coded again, they are not). A fingerprint, not a copy:
// the size and a hash of the bytes.
struct BodyPrint {
  size_t size = 0;
  size_t hash = 0;
  bool operator==(const BodyPrint&) const = default;
};
BodyPrint body_print(const Filebuf& body);
// Removes the lines that describe the bytes of the body as received (ETag, Content-MD5,
// Content-Range) from a head whose body is sent on changed; they would tell caches and clients
// something false about the bytes they get.
void body_validators_drop(HEADER* head);
// The same for a body that is sent on only compressed by this proxy: its ETag becomes the weak
// tag of the compressed form (see etag_compressed), the other lines go.
void body_validators_compressed(HEADER* head);
// Transfer limits are not enforced per request in this system: always true.
bool transfer_limit_check(CONNECTION_T* connection);
// Observer of every block read from the server during a response body: accounting, the
// download allowance and the buffering deadline. -1 aborts the read.
int protocol_http_read_callback(void* connection, unsigned len, const char* data);

// The cache's side of the exchange, for the objects it attaches to the connection: the attached
// object's stored head text (false: none), its body into a buffer (false: incomplete), its
// body to the client (bytes sent or -1), and the response's body bytes into the object being
// stored (-1: no longer stored).
extern ExtensionPoint<bool(CONNECTION_T*, std::string* head)> cached_head_text;
extern ExtensionPoint<bool(CONNECTION_T*, Filebuf* into)> cached_body_read;
extern ExtensionPoint<long(CONNECTION_T*)> cached_body_send;
extern ExtensionPoint<int(CacheHandle* object, const char* bytes, unsigned len)> cached_body_add;
// The mark a body check leaves on stored copies: whether the response is being served from a
// stored copy marked as scanned clean when it was stored (false: none attached, or unmarked),
// and marking the copy the response is being stored into (nothing when none is). Only a body
// found clean is marked: one let through unscanned must be scanned when it is served.
extern ExtensionPoint<bool(CONNECTION_T*)> cached_copy_scanned;
extern ExtensionPoint<void(CONNECTION_T*)> cached_copy_mark_scanned;

// The loop-back test behind the proxy test page: a copy of the request, pointed at a socket
// this proxy opens on the local address of `server` (a free port, path "/"), goes to the
// parent proxy on `server`; the head the parent forwards back is left parsed in `rheader`.
// True when one came within the connection's connect time-out. The request itself is not
// changed; `server` is kept but not reused afterwards.
bool proxy_test(CONNECTION_T* connection);
