// HTTP heads: reading a head from a socket, parsing request and response heads into a HEADER
// (the request line in header_request_line.cc, the status line in header_status_line.cc, the
// header lines and framing in header_parse.cc; the record itself lives with the connection
// record that holds it, in connection.h),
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

#include "base/url_canonical.h"
#include "http/connection.h"
#include "http/sides.h"

class Filebuf;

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

// Why header_get returned what it did.
enum HeaderGetStatus : int {
  HEADER_GET_OK = 0,
  HEADER_GET_TIMEOUT = 1,         // nothing (or an incomplete head) before the time limit
  HEADER_GET_CLOSED = 2,          // the peer closed or failed before a complete head
  HEADER_GET_TOO_LARGE = 3,       // the head or one of its lines exceeded the bound; refused
  HEADER_GET_OTHER_SIDE = 4,      // the other socket of the connection went away
  HEADER_GET_LINE_TOO_LARGE = 5,  // the first line alone exceeded the bound; refused
};

// Reads one head: the request from `client` or the response from `server`. The
// head's bytes as they came (a NUL among them included, for the parser to refuse), or nothing.
// A request head is returned only when complete: up to its empty line, or its request line
// alone when that names no HTTP version (which the parser then refuses); a response that
// does not start with a status line (HTTP/0.9) is returned as far as it came before the server
// closed. `timeout` is the idle time allowed between lines, in seconds (below 1: no limit).
// A head that stops midway or grows past the bound also cancels keep-alive on its side, since
// what follows on that connection can no longer be framed.
std::optional<std::string> header_get(CONNECTION_T* connection, Side side, int timeout,
                                      HeaderGetStatus* status = nullptr);
// Hands a head text header_get gave back to this thread once it is no longer needed, so that
// the next head is read into its block: kept-alive requests then read heads without allocating.
void header_text_recycle(std::string& text);
// Calls header_text_recycle on the text when the scope that holds it ends, however it ends.
struct HeadTextRecycle {
  std::string& text;
  ~HeadTextRecycle() { header_text_recycle(text); }
};
// Whether the first line of `text` is a request line that names no HTTP version (the HTTP/0.9
// form, or a lone word): it is all the head there is, no header lines will follow it.
bool versionless_request_line(std::string_view text);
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

// Whether a method is safe: a request with it changes nothing on the server, so a stored copy
// of its target stays good. A method this proxy does not know is taken for an unsafe one.
bool method_safe(std::string_view method);

// A Host line's value: the host (decoded, checked and made canonical like the host of a URL,
// since it goes into the URL, the Host line sent on and the pool key) and the port (80 when there
// is none). False when either is not usable, with the host's fault in `fault` when given.
bool host_line_parse(std::string_view value, std::string& host, int& port,
                     HostFault* fault = nullptr);

void header_complete(HEADER* header);
// The cache key of an absolute URL: the canonical "scheme://host:port/path" a request for it
// would carry, so that a peer asking about a URL finds what a client's request stored. Empty when
// it would not be taken as a request target (any space or control byte included).
std::string request_target_key(std::string_view url);
// Brings `file` to its canonical form and `rule_file` in step with it; to be called whenever the
// path of a request is set. False (`rule_file` then empty) for a path that hides a dot segment
// behind an encoded slash: no rule can tell which resource it names, so it is refused.
bool header_file_canonical(HEADER* header);
// Whether the body carries a transfer coding other than chunked alone. The proxy undoes none,
// so such a body goes on as it came, its Transfer-Encoding lines with it, and is framed by the
// close (never by a length as well).
bool header_transfer_coded(const HEADER* header);
// Whether the head announces a body to come: chunked, or a Content-Length above zero.
bool header_declares_body(const HEADER* header);
size_t header_length(const char* text, size_t max);
bool detect_end_of_headers(const char* text, int len);
int header_type(const char* text, unsigned len);

// Writes the head as text: kind 0 request to an origin server, 1 request to a parent proxy,
// 2 response to the client. Every end-to-end line received goes on (the parsed ones regenerated
// from their fields), hop-by-hop lines and those named in Connection never do, and a body is
// never announced with both a length and a transfer coding.
void header_send_filebuf(Filebuf* buffer, HEADER* header, CONNECTION_T* connection, int kind);

// Reason phrase of a status code for the proxy's own responses: the proxy's traditional text
// where it has one, else the standard phrase of the registered code; "Unknown" for the rest.
const char* code_to_error(int code);

// A copy of a head fit for the log: the credentials of Authorization and Proxy-Authorization
// lines, the token of a WWW-Authenticate or Proxy-Authenticate challenge and the password of a
// URL in the request line are replaced by "***".
std::string header_redact(std::string_view text);

// Validators of a body this proxy compressed for its client. The compressed bytes are not the
// origin's, but they say the same: they get a weak tag made from the origin's ("abc" or W/"abc"
// compressed with gzip is W/"abc-gz"), which maps back to the origin's tag when the client asks
// whether its copy is still good. `coding` is the content coding applied; "" for a tag that is
// no entity tag or a coding without a short name.
std::string etag_compressed(std::string_view etag, std::string_view coding);
// Adds to the request's If-None-Match the origin's tag of every compressed tag in it, so that
// the origin (or a stored copy) can confirm a client's compressed copy.
void etag_compressed_unmap(HEADER* request);
// For a 304 answering such a request: the origin's tag goes back to the compressed one the
// client holds, and Vary says the answer depends on Accept-Encoding as the 200 did.
void etag_compressed_restore(HEADER* response, const HEADER* request);
// Makes the response's Vary name Accept-Encoding (added, or appended to the last Vary line),
// unless it varies on everything ("*") or names it already.
void vary_accept_encoding(HEADER* response);

void via_header_update(CONNECTION_T* connection);
void xcache_header_update(CONNECTION_T* connection, int miss);
// Sets If-Modified-Since from a cached object's modification time, which is kept on the
// proxy's shifted clock (see utc_time), so the local-time conversion yields GMT.
void conditional_header(HEADER* header, time_t modified);
HEADER* auth_header(bool www, bool negotiate, const char* realm);
void header_variables(CONNECTION_T* connection, const std::string& prefix,
                      const std::list<HTTP_HEADER>& lines);

// The cookie filter plugs into the writer here: for
// a Set-Cookie (of a response) or Cookie (of a request) line it answers 0 to
// drop the line, 1 to keep it as received, 2 to send `*rebuilt` instead. Without it every
// cookie passes unchanged.
extern ExtensionPoint<int(CONNECTION_T*, Side side, const std::string& value, std::string* rebuilt)>
    cookie_line_filter;
