// HTTP heads: reading a head from a socket, parsing request and response heads into a HEADER,
// regenerating a HEADER as text, and the small edits the pipeline makes (Via, X-Cache,
// challenges, conditional requests, template variables). No lock: a HEADER belongs to the one
// worker thread that owns its connection; the head-size limit is an atomic that a
// configuration load may change while workers read heads.
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <string_view>

struct CONNECTION_T;
class Filebuf;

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
  std::string host;      // lower case, decoded; empty in origin form until the Host line is read
  std::string file;      // path and query, at least "/"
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

// Default bound of a whole head; a longer head is refused rather than buffered.
constexpr unsigned HEADER_MAX_SIZE_DEFAULT = 65536;
// Longest single line (request line or header line) a parser accepts.
constexpr unsigned HEADER_LINE_MAX = 16384;
// Longest request method and request target accepted.
constexpr unsigned HEADER_METHOD_MAX = 23;
constexpr unsigned HEADER_TARGET_MAX = 16383;
// The longest status line a response may start with, its line end aside.
constexpr unsigned HEADER_STATUS_LINE_MAX = 255;

// The head-size bound used by header_get (the general settings set it whenever they load;
// values below 1024 are raised to 1024 so a proxy cannot be configured into refusing
// everything). A head being read keeps the bound it started with.
void header_set_max_size(unsigned bytes);
unsigned header_get_max_size();

// A head is a value: these remain for the code that holds heads by pointer. Null is accepted.
HEADER* header_new();
void http_header_free(HEADER* header);
HEADER* http_header_dup(const HEADER* header);

// Why header_get returned what it did.
enum HeaderGetStatus : int {
  HEADER_GET_OK = 0,
  HEADER_GET_TIMEOUT = 1,         // nothing (or an incomplete head) before the time limit
  HEADER_GET_CLOSED = 2,          // the peer closed or failed before a complete head
  HEADER_GET_TOO_LARGE = 3,       // the head or one of its lines exceeded the bound; refused
  HEADER_GET_OTHER_SIDE = 4,      // the other socket of the connection went away
  HEADER_GET_LINE_TOO_LARGE = 5,  // the first line alone exceeded the bound; refused
};

// Reads one head: side 0 the request from `client`, side 1 the response from `server`. The
// head's bytes as they came (a NUL among them included, for the parser to refuse), or nothing.
// A request head is returned only when complete: up to its empty line, or its request line
// alone when that names no HTTP version (which the parser then refuses); a response that
// does not start with a status line (HTTP/0.9) is returned as far as it came before the server
// closed. `timeout` is the idle time allowed between lines, in seconds (below 1: no limit).
// A head that stops midway or grows past the bound also cancels keep-alive on its side, since
// what follows on that connection can no longer be framed.
std::optional<std::string> header_get(CONNECTION_T* connection, int side, int timeout,
                                      HeaderGetStatus* status = nullptr);
// Whether `bytes` (a client's read-ahead) hold a whole request head as header_get takes it;
// line ends in front of the request line are skipped.
bool header_request_buffered(std::string_view bytes);

// Why a head was refused: the status its sender is answered with and a short reason for the
// logs. Requests: 400 bad syntax or framing, 414 a request line over the line limit, 431 a
// header line over it, 501 a method or transfer coding the proxy does not implement, 505 an
// HTTP version other than 1.0 and 1.1. Responses: always 502.
struct HeaderRefusal {
  int status = 0;
  std::string reason;
};

// Parse a head given as counted bytes; null (after logging) for a malformed or unsafe head,
// with the why in `refusal` when given. Any control byte but HTAB in a line refuses the head.
HEADER* http_header_parse_request(std::string_view text, HeaderRefusal* refusal = nullptr);
HEADER* http_header_parse_response(std::string_view text, HeaderRefusal* refusal = nullptr);
// Fills the fields and `headers` of `header` from the lines after the first line of `text`.
// Returns 1, or 0 when the lines make the message unsafe to forward (bad or conflicting
// Content-Length, a request Transfer-Encoding other than chunked, over-long lines, control
// bytes, ...), with the why in `refusal` when given.
int http_header_list_parse(HEADER* header, std::string_view text, HeaderRefusal* refusal = nullptr);

void header_complete(HEADER* header);
// Whether the head announces a body to come: chunked, or a Content-Length above zero.
bool header_declares_body(const HEADER* header);
size_t header_length(const char* text, size_t max);
bool detect_end_of_headers(const char* text, int len);
int header_type(const char* text, unsigned len);

// Writes the head as text: kind 0 request to an origin server, 1 request to a parent proxy,
// 2 response to the client.
void header_send_filebuf(Filebuf* buffer, HEADER* header, CONNECTION_T* connection, int kind);
// Sends the head to `server` (side 1) or `client` (side 0); returns the socket write's result
// (0 when the client is gone and nothing was sent).
int header_send(HEADER* header, CONNECTION_T* connection, int side, int kind);

// Reason phrase of a status code for the proxy's own responses: the proxy's traditional text
// where it has one, else the standard phrase of the registered code; "Unknown" for the rest.
const char* code_to_error(int code);

// A copy of a head fit for the log: the credentials of Authorization and Proxy-Authorization
// lines and the password of a URL in the request line are replaced by "***".
std::string header_redact(std::string_view text);

void via_header_update(CONNECTION_T* connection);
void xcache_header_update(CONNECTION_T* connection, int miss);
// Sets If-Modified-Since from a cached object's modification time, which is kept on the
// proxy's shifted clock (see utc_time), so the local-time conversion yields GMT.
void conditional_header(HEADER* header, time_t modified);
HEADER* auth_header(bool www, bool negotiate, const char* realm);
void header_variables(CONNECTION_T* connection, const std::string& prefix,
                      const std::list<HTTP_HEADER>& lines);

// The cookie filter plugs into the writer here at start-up.
// Cookie filter for a Set-Cookie (direction 0, response) or Cookie (direction 1, request) line:
// returns 0 to drop the line, 1 to keep it as received, 2 to send `rebuilt` instead. Null: every
// cookie passes unchanged.
using header_cookie_filter_fn = int (*)(CONNECTION_T* connection, int direction,
                                        const std::string& value, std::string& rebuilt);
extern header_cookie_filter_fn header_cookie_filter;
