/*
 * Applies the HTTP caching rules to heads: which requests may be answered and which responses
 * stored, why one is refused, variant keys from Vary, the text of a stored head and its merge with
 * a confirming answer, the freshness of a stored object, conditional requests and single byte
 * ranges. freshness_compute reads expiry, heuristic expiry, Last-Modified, initial age and the
 * CACHE_NOSTALE and CACHE_VIOLATION flags into the object once; check_header reuses them while
 * mtime and date stay unchanged and sets CACHE_EXPIRED. request_wants_validation,
 * client_wants_validation and stale_use_allowed read those fields and flags, so their answers
 * reflect the last check_header. refresh_apply copies a rule's caps into the object before they
 * are checked.
 */
#include "cache/freshness.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/hash.h"
#include "base/md5.h"
#include "cache/cachemap.h"
#include "config/field_table.h"
#include "config/section.h"
#include "core/log.h"
#include "http/header.h"

namespace {

// Maps configuration keys onto Refresh members; the Refresh constructor fills through it and
// refresh_fields hands it out as the schema.
const FieldTable<Refresh> kRefreshFields{
    {"enabled", Field::BOOL, &Refresh::enabled},
    {"comment", Field::STRING, &Refresh::comment},
    {"profiles", Field::STRING_LIST, &Refresh::profiles},
    {"cache", kFieldNumber, &Refresh::cache},
    {"lm_minimum", kFieldNumber, &Refresh::lm_minimum},
    {"maximum_age", kFieldNumber, &Refresh::maximum_age},
    {"heuristic_maximum_age", kFieldNumber, &Refresh::heuristic_maximum_age},
    {"lm_factor", kFieldNumber, &Refresh::lm_factor},
};

// Lines a stored head never keeps: they describe one connection or one user.
constexpr const char* kUnstoredLines[] = {
    "Connection", "Keep-Alive",  "Proxy-Connection", "Transfer-Encoding",  "TE",
    "Trailer",    "Trailers",    "Upgrade",          "Proxy-Authenticate", "Proxy-Authorization",
    "Set-Cookie", "Set-Cookie2", CACHE_VARIANT_LINE,
};

// Sizes are compared first, so strncasecmp never reads past the shorter view.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Only spaces and tabs count as padding.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The values of every line called `name`, joined with ", " as HTTP allows for list headers.
std::string joined_values(const HEADER* h, std::string_view name) {
  // Two lines "gzip" and " br " give "gzip, br"; with no such line the result is "", the same as
  // one empty line.
  std::string out;
  for (const HTTP_HEADER& line : h->headers) {
    if (!iequals(line.name, name)) continue;
    if (!out.empty()) out += ", ";
    out += trimmed(line.value);
  }
  return out;
}

bool varies_on_everything(const HEADER* response) {
  for (const std::string& name : vary_names(response))
    if (name == "*") return true;
  return false;
}

std::optional<time_t> head_date(const HEADER* h, std::string_view name, time_t now) {
  const std::string* value = head_line(h, name);
  if (value == nullptr) return std::nullopt;
  return http_date_parse(trimmed(*value), now);
}

// The Age line's value: the first that reads as delta-seconds, should a sender have listed
// several or added parameters; 0 when none does.
long age_line_value(const HEADER* h) {
  // "x, 30;p, 40" gives 30: the unreadable first piece is skipped and the parameter cut off.
  const std::string* value = head_line(h, "Age");
  if (value == nullptr) return 0;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    piece = trimmed(piece.substr(0, piece.find(';')));
    if (std::optional<long> age = delta_seconds_parse(piece)) return *age;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return 0;
}

// A date set by a validation wins over the head's Date, and the head's Age line is then ignored;
// request and response time are both the store time, mtime.
AgeInputs age_inputs(const CACHEMAP* o) {
  AgeInputs in;
  if (o->date != 0) {
    in.date = o->date;
  } else if (o->header != nullptr) {
    in.date = head_date(o->header.get(), "Date", o->mtime);
  }
  in.age_value = (o->date == 0 && o->header != nullptr) ? age_line_value(o->header.get()) : 0;
  in.request_time = o->mtime;
  in.response_time = o->mtime;
  return in;
}

// The object's expiry as an absolute time: the explicit one, else the heuristic one; 0 none.
time_t expiry_of(const CACHEMAP* o) {
  // The explicit expiry wins whenever both are set.
  return o->expires != 0 ? o->expires : o->lmexpires;
}

// An ETag without its weakness mark, for the weak comparison a GET allows.
std::string_view opaque_tag(std::string_view tag) {
  tag = trimmed(tag);
  // W/"a" and "a" compare equal; the quotes stay part of the tag.
  if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
  return tag;
}

bool etag_list_matches(std::string_view list, std::string_view stored) {
  // "*" matches whatever the stored tag is.
  if (trimmed(list) == "*") return true;
  stored = opaque_tag(stored);
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (opaque_tag(list.substr(0, comma)) == stored) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Every Vary line is read in order, its names lowered and trimmed; empty pieces such as in "a,,b"
// are dropped. The order matters: cache_variant hashes the names in it.
std::vector<std::string> vary_names(const HEADER* response) {
  std::vector<std::string> names;
  for (const HTTP_HEADER& line : response->headers) {
    if (!iequals(line.name, "Vary")) continue;
    std::string_view rest = line.value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view piece = trimmed(rest.substr(0, comma));
      if (!piece.empty()) names.push_back(lowered(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

Refresh::Refresh(const FieldVector& f) {
  kRefreshFields.fill(*this, f);
}

const FieldSchema& refresh_fields() {
  return kRefreshFields;
}

// With no rule every cap is 0, and with maximum_age 0 check_header finds any age above 0 stale.
void refresh_apply(const Refresh* rule, CACHEMAP* o) {
  o->lm_minimum = rule != nullptr ? rule->lm_minimum : 0;
  o->maximum_age = rule != nullptr ? rule->maximum_age : 0;
  o->heuristic_maximum_age = rule != nullptr ? rule->heuristic_maximum_age : 0;
  o->lm_factor = rule != nullptr ? rule->lm_factor : 0;
}

// The first line of that name, matched without regard to case; null for a null head.
const std::string* head_line(const HEADER* h, std::string_view name) {
  if (h == nullptr) return nullptr;
  for (const HTTP_HEADER& line : h->headers)
    if (iequals(line.name, name)) return &line.value;
  return nullptr;
}

// Removes the lines from both lists, so a filtered copy sent on cannot keep them.
void head_line_remove(HEADER* h, std::string_view name) {
  auto named = [name](const HTTP_HEADER& line) { return iequals(line.name, name); };
  h->headers.remove_if(named);
  h->filtered.remove_if(named);
}

namespace {

// Statuses a response may be stored with when it says nothing about its freshness: the
// heuristic may give them a lifetime.
bool heuristically_cacheable(int code) {
  for (int status : {200, 203, 204, 300, 301, 308, 404, 405, 410, 414, 501})
    if (code == status) return true;
  return false;
}

bool explicitly_fresh(const HEADER* h) {
  const CacheControl cc = head_cache_control(h);
  return cc.max_age || cc.s_maxage || cc.is_public || !h->expires.empty();
}

bool storable_status(const HEADER* h) {
  // Listed statuses and a 302 without Location are storable outright; 1xx, 206 and 304 never are;
  // any other, such as a 307, only with explicit freshness.
  if (heuristically_cacheable(h->code) || (h->code == 302 && h->location.empty())) return true;
  // A partial body is not the resource, and a 304 has none to store.
  if (h->code < 200 || h->code == 206 || h->code == 304) return false;
  return explicitly_fresh(h);
}

// A request of that method without credentials, or with them in an Authorization line only,
// which the response then decides about (a range is the caller's business). Credentials in the
// URL always keep a request away from the cache.
bool plain_request(const HEADER* h, const char* method) {
  // A username of "anonymous" counts as none, so such a request may still use the cache.
  const bool authorization_only = !h->authorization.empty() && h->username.empty();
  return strcasecmp(h->method.c_str(), method) == 0 &&
         (h->username.empty() || h->username == "anonymous") &&
         (!(h->flags & HEADER_CREDENTIALS) || authorization_only);
}

}  // namespace

bool cacheable(const HEADER* h) {
  if (h == nullptr) return false;
  if (h->type == HEADER_RESPONSE) {
    // A 204 has no body to announce a length for.
    const bool framed = (h->flags & HEADER_HAS_LENGTH) || h->code == 204;
    return storable_status(h) && !h->chunked && framed;
  }
  // Only absolute-form GETs without a Range are stored; any other head type is refused.
  if (h->type == HEADER_ABSOLUTE) return plain_request(h, "GET") && h->range.empty();
  return false;
}

bool answerable_from_cache(const HEADER* h) {
  return h != nullptr && h->type == HEADER_ABSOLUTE &&
         (plain_request(h, "GET") || plain_request(h, "HEAD"));
}

CacheControl head_cache_control(const HEADER* h) {
  CacheControl cc;
  if (h == nullptr) return cc;
  for (const HTTP_HEADER& line : h->headers)
    if (iequals(line.name, "Cache-Control")) cache_control_read(line.value, cc);
  return cc;
}

bool sets_cookie(const HEADER* response) {
  return head_line(response, "Set-Cookie") != nullptr ||
         head_line(response, "Set-Cookie2") != nullptr;
}

bool shared_with_credentials(const HEADER* response) {
  const CacheControl cc = head_cache_control(response);
  return cc.is_public || cc.s_maxage || cc.must_revalidate;
}

std::string storage_refusal(const HEADER* request, const HEADER* response, bool cookies_forced) {
  if (request != nullptr) {
    // The checks run in this order and the first that fails names the refusal.
    if (head_cache_control(request).no_store) return "request says no-store";
  }
  const CacheControl cc = head_cache_control(response);
  // Credentials are tolerated only when the response is public, carries s-maxage or
  // must-revalidate.
  if (request != nullptr && !request->authorization.empty() && !shared_with_credentials(response))
    return "request carries credentials";
  if (cc.no_store) return "no-store";
  if (cc.is_private) return "private";
  if (varies_on_everything(response)) return "Vary: *";
  // cookies_forced lifts only the cookie check; public and s-maxage lift it too.
  if (!cookies_forced && !cc.is_public && !cc.s_maxage && sets_cookie(response))
    return "sets a cookie";
  // Without a lifetime, a Last-Modified to guess one from or a validator, a stored copy could
  // never be served: every use would fetch it whole again.
  const bool lifetime = cc.max_age || cc.s_maxage || !response->expires.empty();
  // A response with Last-Modified or an ETag passes without any lifetime; one with none of the
  // three is refused.
  if (!lifetime && response->last_modified.empty() && head_line(response, "ETag") == nullptr)
    return "no expiry and no validator";
  return "";
}

std::string cache_variant(const HEADER* request, const HEADER* response) {
  // Each Vary name is hashed as "name:values\n" in Vary order, so "Vary: a, b" and "Vary: b, a"
  // give different variants; no Vary gives "".
  std::vector<std::string> names = vary_names(response);
  if (names.empty()) return "";
  Md5 digest;
  for (const std::string& name : names) {
    digest.update(name);
    digest.update(":", 1);
    digest.update(joined_values(request, name));
    digest.update("\n", 1);
  }
  char out[MD5_HEX_SIZE];
  digest.hex(out);
  return out;
}

std::string variant_slot_key(const std::string& url_key, unsigned slot) {
  return url_key + " variant " + std::to_string(slot);
}

std::string variant_slot_key(const std::string& url_key, const std::string& variant) {
  // The variant hashes into one of CACHE_VARIANT_SLOTS slots, so different variants can share a
  // slot; variant_matches still checks the variant line kept in the stored head.
  return variant_slot_key(url_key, hash_key(CACHE_VARIANT_SLOTS, variant.c_str()));
}

bool variant_matches(const HEADER* request, const HEADER* stored) {
  // Vary * never matches and a head without Vary always does; otherwise the stored head must carry
  // the same digest the request produces.
  if (varies_on_everything(stored)) return false;
  const std::string wanted = cache_variant(request, stored);
  if (wanted.empty()) return true;
  const std::string* kept = head_line(stored, CACHE_VARIANT_LINE);
  return kept != nullptr && trimmed(*kept) == wanted;
}

namespace {

bool unstored_line(std::string_view name) {
  for (const char* unstored : kUnstoredLines)
    if (iequals(name, unstored)) return true;
  return false;
}

// The names a Connection line lists: they belong to that one connection too.
bool connection_named(const HEADER* h, std::string_view name) {
  // "Connection: close, X-Foo" makes X-Foo a line of that connection only.
  for (const HTTP_HEADER& line : h->headers) {
    if (!iequals(line.name, "Connection")) continue;
    std::string_view rest = line.value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (iequals(trimmed(rest.substr(0, comma)), name)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

std::string updated_head_text(const HEADER* request, const HEADER* stored, const HEADER* update) {
  // The first update line of a name removes every stored line of that name; later update lines of
  // the same name are only appended. Two stored Cache-Control lines and one in the update leave
  // the update's line alone.
  HEADER merged = *stored;
  std::vector<std::string_view> replaced;
  for (const HTTP_HEADER& line : update->headers) {
    // The length is the update's own (none for a 304, the body it did not send for a HEAD);
    // the stored body keeps its length.
    if (unstored_line(line.name) || iequals(line.name, "Content-Length") ||
        connection_named(update, line.name))
      continue;
    bool seen = false;
    for (std::string_view name : replaced) seen = seen || iequals(name, line.name);
    if (!seen) {
      head_line_remove(&merged, line.name);
      replaced.push_back(line.name);
    }
    header_line_add(merged.headers, 1, line.name, line.value);
  }
  // Rendered again, so the variant line is recomputed against the merged head, whose Vary may be
  // the update's.
  return stored_head_text(request, &merged);
}

bool head_response_matches(const HEADER* stored, const HEADER* head) {
  // Status first, then the ETag if either head has one (both must, and equal), then Last-Modified
  // if either has one, then the lengths if both announce one; with none of these the heads match.
  if (head->code != stored->code) return false;
  const std::string* tag = head_line(head, "ETag");
  const std::string* kept_tag = head_line(stored, "ETag");
  if (tag != nullptr || kept_tag != nullptr)
    return tag != nullptr && kept_tag != nullptr && trimmed(*tag) == trimmed(*kept_tag);
  if (!head->last_modified.empty() || !stored->last_modified.empty())
    return head->last_modified == stored->last_modified;
  if ((head->flags & HEADER_HAS_LENGTH) && (stored->flags & HEADER_HAS_LENGTH))
    return head->content_length == stored->content_length;
  return true;
}

std::string stored_head_text(const HEADER* request, const HEADER* response) {
  std::string text;
  text.reserve(512);
  char status[64];
  // The status line always reads HTTP/1.1, whatever version the response came with.
  std::snprintf(status, sizeof status, "HTTP/1.1 %d ", response->code);
  text += status;
  text += response->reason ? *response->reason : std::string(code_to_error(response->code));
  text += "\r\n";
  for (const HTTP_HEADER& line : response->headers) {
    if (unstored_line(line.name)) continue;
    text.append(line.name).append(": ").append(line.value).append("\r\n");
  }
  const std::string variant = cache_variant(request, response);
  // The variant line from the response was filtered out above, so a stored head carries only this
  // freshly computed one.
  if (!variant.empty()) text.append(CACHE_VARIANT_LINE).append(": ").append(variant).append("\r\n");
  text += "\r\n";
  return text;
}

namespace {

// What the stored head says about freshness, read once per head, store time and validation.
void freshness_compute(CACHEMAP* o, time_t now) {
  HEADER* h = o->header.get();
  // Cleared first, so nothing read from an earlier head or validation survives a head that lacks
  // it.
  o->expires = 0;
  o->lmexpires = 0;
  o->lastmod = 0;
  o->flags &= ~(CACHE_NOSTALE | CACHE_VIOLATION);
  // The body is kept without its transfer coding.
  h->chunked = 0;
  const time_t stored = o->mtime;
  const CacheControl cc = head_cache_control(h);
  if (!h->cache_control.empty())
    putlog(LOG_DEBUG | LOG_CACHE, "file cache-control header: %s", h->cache_control.c_str());
  if (cc.no_cache) o->flags |= CACHE_VIOLATION;
  if (cc.must_revalidate || cc.proxy_revalidate || cc.s_maxage) o->flags |= CACHE_NOSTALE;

  const AgeInputs in = age_inputs(o);
  o->initial_age = http_current_age(in, stored);
  const time_t date = in.date.value_or(stored);
  std::optional<std::string_view> expires_text;
  if (!h->expires.empty()) {
    expires_text = h->expires;
    putlog(LOG_DEBUG | LOG_CACHE, "file expires header: %s", h->expires.c_str());
  }
  if (std::optional<time_t> lm = http_date_parse(h->last_modified, now); lm && *lm > 0) {
    o->lastmod = *lm;
    putlog(LOG_DEBUG | LOG_CACHE, "file last-modified header: %s", h->last_modified.c_str());
  }
  if (std::optional<long> lifetime = http_freshness_lifetime(cc, date, expires_text)) {
    // Stored at 1000, max-age 600, initial age 100 give 1500; the floor of 1 keeps 0 meaning none.
    o->expires = std::max<time_t>(1, stored + *lifetime - o->initial_age);
  } else if (o->lastmod != 0 && o->lastmod < date) {
    // Date 100000, Last-Modified 90000 and lm_factor 10 add 1000, so stored at 100000 with initial
    // age 0 gives 101000. Only a Last-Modified before the date is used.
    const long long added = static_cast<long long>(date - o->lastmod) * o->lm_factor / 100;
    putlog(LOG_DEBUG | LOG_CACHE, "lmtime factor: %lld", added);
    o->lmexpires = std::max<time_t>(1, stored + static_cast<time_t>(added) - o->initial_age);
  }
  // The recompute in check_header is skipped while these two stay as recorded here.
  o->freshness_known = true;
  o->known_mtime = o->mtime;
  o->known_date = o->date;
}

}  // namespace

void check_header(CACHEMAP* o, time_t now) {
  // CACHE_EXPIRED is cleared first so each check decides it afresh; an object without a parsed
  // head is always stale.
  o->flags &= ~CACHE_EXPIRED;
  if (o->header == nullptr) {
    o->flags |= CACHE_EXPIRED;
    return;
  }
  if (!o->freshness_known || o->known_mtime != o->mtime || o->known_date != o->date)
    freshness_compute(o, now);
  // The rule's caps hold against the response's age, which counts the time it had already
  // spent elsewhere when it arrived, not only the time it has been stored here.
  const long age = cache_current_age(o, now);
  // With expires 1500 the object is stale from now 1500 on. lm_minimum marks a resource modified
  // within that many seconds as stale, and the heuristic cap applies only without an explicit
  // expiry.
  const bool stale =
      (o->flags & CACHE_VIOLATION) || (o->expires == 0 && o->lmexpires == 0) ||
      age > static_cast<long>(o->maximum_age) ||
      // Fresh while the age is below the lifetime: stale from the second it reaches it.
      (o->expires != 0 && now >= o->expires) || (o->expires == 0 && now >= o->lmexpires) ||
      (o->lastmod != 0 && now < o->lastmod + static_cast<time_t>(o->lm_minimum)) ||
      (o->expires == 0 && age > static_cast<long>(o->heuristic_maximum_age));
  if (stale) o->flags |= CACHE_EXPIRED;
}

time_t response_date(const HEADER* response, time_t now) {
  // 0 when the Date line is missing or does not read.
  return head_date(response, "Date", now).value_or(0);
}

long cache_current_age(const CACHEMAP* o, time_t now) {
  // Once freshness is known, the age is the initial age plus the seconds since it was stored,
  // never counting a clock that went back.
  if (o->freshness_known) return o->initial_age + std::max<long>(0, now - o->mtime);
  return http_current_age(age_inputs(o), now);
}

bool request_wants_validation(const HEADER* request, const CACHEMAP* o, time_t now) {
  const CacheControl cc = head_cache_control(request);
  bool stale = (o->flags & CACHE_EXPIRED) != 0;
  const time_t expiry = expiry_of(o);
  // Expiry 1000, now 1030 and max-stale=60 give staleness 30, so no validation is needed;
  // max-stale without a number accepts any staleness, and objects without an expiry or marked
  // no-stale or no-cache never get this leniency.
  if (stale && cc.max_stale && expiry != 0 && !(o->flags & (CACHE_NOSTALE | CACHE_VIOLATION))) {
    const long staleness = static_cast<long>(now - expiry);
    if (!cc.max_stale_limit || *cc.max_stale_limit >= staleness) stale = false;
  }
  return stale || client_wants_validation(request, o, now);
}

bool client_wants_validation(const HEADER* request, const CACHEMAP* o, time_t now) {
  const CacheControl cc = head_cache_control(request);
  const std::string* pragma = head_line(request, "Pragma");
  const bool pragma_no_cache = head_line(request, "Cache-Control") == nullptr &&
                               pragma != nullptr &&
                               lowered(*pragma).find("no-cache") != std::string::npos;
  if (cc.no_cache || cc.no_store || pragma_no_cache) return true;
  if (cc.max_age && cache_current_age(o, now) > *cc.max_age) return true;
  const time_t expiry = expiry_of(o);
  // Expiry 1000, now 950 and min-fresh 60: 1000 is before 1010, so the copy must be validated.
  return cc.min_fresh && expiry != 0 && expiry < now + *cc.min_fresh;
}

bool stale_use_allowed(const HEADER* request, const CACHEMAP* o, time_t now, StaleUse use) {
  if (o->header == nullptr || (o->flags & (CACHE_NOSTALE | CACHE_VIOLATION))) return false;
  const CacheControl response = head_cache_control(o->header.get());
  // For errors, the request's own stale-if-error replaces the response's. Expiry 1000, now 1200
  // and a window of 300 give staleness 200, which is allowed.
  std::optional<long> window =
      use == StaleUse::on_error ? response.stale_if_error : response.stale_while_revalidate;
  if (use == StaleUse::on_error && request != nullptr) {
    const CacheControl asked = head_cache_control(request);
    if (asked.stale_if_error) window = asked.stale_if_error;
  }
  if (!window) return false;
  // An object without an expiry has been stale since it was stored or last confirmed.
  const time_t expiry = expiry_of(o);
  const long staleness = static_cast<long>(now - (expiry != 0 ? expiry : o->mtime));
  return staleness <= *window;
}

bool client_validator_matches(const HEADER* request, const HEADER* stored) {
  // An If-None-Match line decides alone; If-Modified-Since is then not read. A date later than now
  // never matches.
  if (const std::string* tags = head_line(request, "If-None-Match")) {
    const std::string* etag = head_line(stored, "ETag");
    return etag != nullptr && etag_list_matches(*tags, *etag);
  }
  if (request->if_modified_since.empty() || stored->last_modified.empty()) return false;
  const time_t now = time(nullptr);
  std::optional<time_t> since = http_date_parse(request->if_modified_since, now);
  std::optional<time_t> modified = http_date_parse(stored->last_modified, now);
  return since && modified && *since >= *modified && *since <= now;
}

namespace {

// A byte position of a Range: digits only; none for anything else or a number too large.
std::optional<size_t> byte_position(std::string_view text) {
  // from_chars takes no sign or spaces and fails on a number too large for size_t; trailing text
  // is refused by the end check.
  size_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// If-Range holds when it names the stored version exactly: its strong ETag, or its
// Last-Modified date.
bool if_range_holds(const HEADER* request, const HEADER* stored) {
  const std::string* wanted = head_line(request, "If-Range");
  if (wanted == nullptr) return true;
  const std::string_view value = trimmed(*wanted);
  // A value opening with a quote or W/ is an ETag, and a weak one on either side never holds. Any
  // other value must equal the stored Last-Modified text exactly, without parsing it as a date.
  if (!value.empty() && (value.front() == '"' || value.starts_with("W/"))) {
    const std::string* etag = head_line(stored, "ETag");
    return !value.starts_with("W/") && etag != nullptr && trimmed(*etag) == value &&
           !trimmed(*etag).starts_with("W/");
  }
  return !stored->last_modified.empty() && trimmed(stored->last_modified) == value;
}

}  // namespace

ByteRange requested_range(const HEADER* request, const HEADER* stored, size_t length) {
  ByteRange r;
  std::string_view ranges = trimmed(request->range);
  constexpr std::string_view kUnit = "bytes=";
  // Anything but "bytes=" followed by more text, in any case, leaves the kind at whole.
  if (ranges.size() <= kUnit.size() || !iequals(ranges.substr(0, kUnit.size()), kUnit)) return r;
  ranges = trimmed(ranges.substr(kUnit.size()));
  const size_t dash = ranges.find('-');
  // Several ranges, or one without a dash, are answered with the whole body.
  if (ranges.find(',') != std::string_view::npos || dash == std::string_view::npos) return r;
  if (!if_range_holds(request, stored)) return r;
  const std::string_view from = trimmed(ranges.substr(0, dash));
  const std::string_view to = trimmed(ranges.substr(dash + 1));
  std::optional<size_t> a = byte_position(from);
  std::optional<size_t> b = byte_position(to);
  // With length 1000, "-300" gives 700-999, "-5000" gives 0-999 and "-0" is unsatisfiable.
  if (from.empty()) {
    // The last n bytes.
    if (!b) return r;
    if (*b == 0 || length == 0) {
      r.kind = ByteRange::Kind::unsatisfiable;
      return r;
    }
    r.kind = ByteRange::Kind::part;
    r.first = length - std::min(*b, length);
    r.last = length - 1;
    return r;
  }
  // With length 1000, "500-" gives 500-999, "900-2000" is cut to 900-999, "1000-" is unsatisfiable
  // and "500-100" falls back to the whole body.
  if (!a || (!to.empty() && (!b || *b < *a))) return r;
  if (*a >= length) {
    r.kind = ByteRange::Kind::unsatisfiable;
    return r;
  }
  r.kind = ByteRange::Kind::part;
  r.first = *a;
  r.last = b ? std::min(*b, length - 1) : length - 1;
  return r;
}

void revalidation_headers(HEADER* request, const HEADER* stored) {
  // The client's own validators are removed, so only those of the stored copy reach the origin;
  // the If-Modified-Since field becomes the stored Last-Modified, empty when it has none.
  head_line_remove(request, "If-None-Match");
  head_line_remove(request, "If-Modified-Since");
  request->if_modified_since = stored->last_modified;
  if (const std::string* etag = head_line(stored, "ETag")) {
    header_line_add(request->headers, 1, "If-None-Match", *etag);
    if (request->flags & HEADER_SEND_FILTERED)
      header_line_add(request->filtered, 1, "If-None-Match", *etag);
  }
}
