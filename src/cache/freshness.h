// The cache's policies on single messages and objects: which requests and responses may be
// stored (the shared-cache rules of HTTP first, the administrator's `Refresh` rules and forced
// caching on top), the head text an object keeps, the variant a Vary response was stored for,
// when an object turns stale and what a request's own Cache-Control asks of it. Pure functions of
// their arguments, no lock; the CACHEMAP fields they set are guarded by the cache's mutex, which
// the callers hold.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/values.h"
#include "http/cache_control.h"

struct HEADER;
struct CACHEMAP;
class FieldVector;
class FieldSchema;

// A freshness rule (the `Refresh` entries of the cache section), tried in entry order.
class Refresh {
 public:
  explicit Refresh(const FieldVector& fields);

  bool enabled = true;
  std::string comment;
  StringList profiles;
  // 0: objects of matching requests are not cached; 2: responses that set a cookie are stored too
  // (without their Set-Cookie lines), the administrator's word that the site's pages are the
  // same for every user.
  int cache = 1;
  unsigned lm_minimum = 0;
  unsigned maximum_age = 0;
  unsigned heuristic_maximum_age = 0;
  unsigned lm_factor = 0;
};

// The fields of a refresh rule item, as the cache section binds them.
const FieldSchema& refresh_fields();

// Copies the rule's four parameters into the object; no rule leaves zeros (always stale).
void refresh_apply(const Refresh* rule, CACHEMAP* object);

// Whether a request may be answered from or stored in the cache (GET in absolute form, without
// credentials or a range), or a response stored: a status the heuristic may give a lifetime
// (200, 203, 204, 300, 301, 308, 404, 405, 410, 414, 501, and 302 without Location) or any
// other final one but 206 and 304 with an explicit lifetime (max-age, s-maxage, Expires) or
// public; with a Content-Length (none for 204) and not chunked. Any other head is not.
bool cacheable(const HEADER* header);
// Whether a request may be answered from a stored object: what cacheable() lets store, also with
// a Range (a part of a complete object), and HEAD (its answer is the stored head).
bool answerable_from_cache(const HEADER* request);
// The Cache-Control lines of a head, read together.
CacheControl head_cache_control(const HEADER* header);
// Whether a response may be shared although its request (or the one it answers now) carried
// Authorization: it said public, s-maxage or must-revalidate.
bool shared_with_credentials(const HEADER* response);
// Why the shared-cache rules forbid storing this response to this request ("" when they allow
// it): no-store on either, private, "Vary: *", Authorization on the request unless
// shared_with_credentials. A response that
// sets a cookie is another user's business (a page that greets its user by name, a token): it
// is stored only when marked public or given an s-maxage, or when `cookies_forced` (the
// administrator's refresh rule says so); its Set-Cookie lines themselves are never kept.
std::string storage_refusal(const HEADER* request, const HEADER* response,
                            bool cookies_forced = false);
// Whether a response sets a cookie (Set-Cookie or Set-Cookie2).
bool sets_cookie(const HEADER* response);

// The head text an object keeps: the status line and the response's lines, without the lines
// that belong to one connection (hop-by-hop, Proxy-Authenticate) or to one user (Set-Cookie),
// and with the variant line when the response varies.
std::string stored_head_text(const HEADER* request, const HEADER* response);
// The head a stored response gets from a 304 or a HEAD response that confirmed it: every field
// the update carries replaces the stored lines of that name, except its Content-Length and the
// lines of one connection, which describe the update rather than the stored body.
std::string updated_head_text(const HEADER* request, const HEADER* stored, const HEADER* update);
// Whether a HEAD response describes the stored response (same status and the same strongest
// validator both have: ETag, else Last-Modified, else length), so it may update it.
bool head_response_matches(const HEADER* stored, const HEADER* head);
// Name of the line holding the variant: removed from every head sent to a client.
constexpr const char* CACHE_VARIANT_LINE = "X-Quorvelin-Variant";
// The variant of `request` for the header names listed by the response's Vary lines: a digest of
// their values, "" when the response does not vary.
std::string cache_variant(const HEADER* request, const HEADER* response);
// The names a response varies on, lower case, in the order given.
std::vector<std::string> vary_names(const HEADER* response);
// Variants of one URL: the first stored lives under the URL's own key; others, each in one of
// CACHE_VARIANT_SLOTS slots chosen by its digest, under "<URL> variant <slot>" (a URL key never
// holds a blank). A new variant takes its slot from the one there, so a URL keeps at most
// 1 + CACHE_VARIANT_SLOTS variants.
constexpr unsigned CACHE_VARIANT_SLOTS = 4;
std::string variant_slot_key(const std::string& url_key, unsigned slot);
std::string variant_slot_key(const std::string& url_key, const std::string& variant);
// Whether a stored object (its parsed head) may answer this request as far as Vary goes.
bool variant_matches(const HEADER* request, const HEADER* stored);

// Computes `expires`, `lmexpires`, `lastmod`, CACHE_EXPIRED, CACHE_VIOLATION (no-cache) and
// CACHE_NOSTALE (must-revalidate, proxy-revalidate) from the stored head at `now`.
void check_header(CACHEMAP* object, time_t now);
// The Date of a response as read at `now`; 0 when it has none that reads.
time_t response_date(const HEADER* response, time_t now);
// The object's current age at `now`, for its Age line.
long cache_current_age(const CACHEMAP* object, time_t now);

// What a request's own Cache-Control (and Pragma: no-cache) asks of a stored object at `now`:
// true when it must be revalidated before use.
bool request_wants_validation(const HEADER* request, const CACHEMAP* object, time_t now);
// The part of it that is the request's own wish (no-cache, max-age, min-fresh), whether or not
// the object is stale.
bool client_wants_validation(const HEADER* request, const CACHEMAP* object, time_t now);
// Why a stale object might be served as it is.
enum class StaleUse {
  on_error,            // the origin answered a revalidation with a server error
  while_revalidating,  // answered at once, revalidated in the background
};
// Whether the stale object may be served for `use` at `now`: its response (or, for an error, the
// request) gave a stale-if-error / stale-while-revalidate window it is still within, and neither
// must-revalidate, proxy-revalidate, s-maxage nor no-cache forbids serving it stale.
bool stale_use_allowed(const HEADER* request, const CACHEMAP* object, time_t now, StaleUse use);
// Whether the client's own conditional (If-None-Match, If-Modified-Since) holds for the stored
// object, so a 304 answers it.
bool client_validator_matches(const HEADER* request, const HEADER* stored);
// Sets the stored object's validators on a request that revalidates it (the client's own
// conditionals are replaced: the answer must be about the stored copy).
void revalidation_headers(HEADER* request, const HEADER* stored);

// What a request's Range asks of a stored body of `length` bytes. One range of bytes (a-b, a-,
// -n) is served as a part; several ranges, another unit or a Range that does not read are
// answered with the whole body, as is a Range whose If-Range names another version than `stored`.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  size_t first = 0;  // of a part: its first and last byte
  size_t last = 0;
};
ByteRange requested_range(const HEADER* request, const HEADER* stored, size_t length);

// A line of a head by name (any case); null when absent.
const std::string* head_line(const HEADER* header, std::string_view name);
// Removes every line of that name from the head's lines (and from its filtered lines).
void head_line_remove(HEADER* header, std::string_view name);
