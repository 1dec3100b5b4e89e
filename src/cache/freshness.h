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

#include "config/values.h"
#include "http/cache_control.h"

struct HEADER;
struct CACHEMAP;
class FieldVector;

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

// Copies the rule's four parameters into the object; no rule leaves zeros (always stale).
void refresh_apply(const Refresh* rule, CACHEMAP* object);

// Whether a request may be answered from or stored in the cache (GET in absolute form, without
// credentials or a range), or a response stored (200, or 302 without Location; a Content-Length
// above 0; not chunked). Any other head is not.
bool cacheable(const HEADER* header);
// The Cache-Control lines of a head, read together.
CacheControl head_cache_control(const HEADER* header);
// Why the shared-cache rules forbid storing this response to this request ("" when they allow
// it): no-store on either, private, "Vary: *", Authorization on the request. A response that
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
// Name of the line holding the variant: removed from every head sent to a client.
constexpr const char* CACHE_VARIANT_LINE = "X-Quorvelin-Variant";
// The variant of `request` for the header names listed by the response's Vary lines: a digest of
// their values, "" when the response does not vary.
std::string cache_variant(const HEADER* request, const HEADER* response);
// Whether a stored object (its parsed head) may answer this request as far as Vary goes.
bool variant_matches(const HEADER* request, const HEADER* stored);

// Computes `expires`, `lmexpires`, `lastmod`, CACHE_EXPIRED, CACHE_VIOLATION (no-cache) and
// CACHE_NOSTALE (must-revalidate, proxy-revalidate) from the stored head at `now`.
void check_header(CACHEMAP* object, time_t now);
// The object's current age at `now`, for its Age line.
long cache_current_age(const CACHEMAP* object, time_t now);

// What a request's own Cache-Control (and Pragma: no-cache) asks of a stored object at `now`:
// true when it must be revalidated before use.
bool request_wants_validation(const HEADER* request, const CACHEMAP* object, time_t now);
// Whether the client's own conditional (If-None-Match, If-Modified-Since) holds for the stored
// object, so a 304 answers it.
bool client_validator_matches(const HEADER* request, const HEADER* stored);
// Sets the stored object's validators on a request that revalidates it (the client's own
// conditionals are replaced: the answer must be about the stored copy).
void revalidation_headers(HEADER* request, const HEADER* stored);

// A line of a head by name (any case); null when absent.
const std::string* head_line(const HEADER* header, std::string_view name);
// Removes every line of that name from the head's lines (and from its filtered lines).
void head_line_remove(HEADER* header, std::string_view name);
