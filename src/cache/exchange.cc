#include "cache/exchange.h"

#include <strings.h>

#include <cstring>

#include "base/url.h"
#include "base/url_canonical.h"
#include "cache/background.h"
#include "cache/cache_section.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/transfer.h"
#include "net/socket.h"

namespace {

// The cache's own type of the handle the connection record holds for it.
CACHEMAP* object_of(CacheHandle* handle) {
  return static_cast<CACHEMAP*>(handle);
}
CACHEMAP* object_of(const CONNECTION_T* c) {
  return object_of(c->cache);
}

std::string key_of(const std::string& protocol, const std::string& host, int port,
                   const std::string& file) {
  return protocol + "://" + host + ":" + std::to_string(port) + file;
}

// A stored head fit to be sent: the variant line and the Age it arrived with are the cache's
// business, never the client's.
void stored_head_clean(HEADER* head) {
  head_line_remove(head, CACHE_VARIANT_LINE);
  head_line_remove(head, "Age");
}

// A 304 from the stored head: the client's own copy is still the stored one.
void not_modified_send(CONNECTION_T* c, std::unique_ptr<HEADER> stored) {
  stored_head_clean(stored.get());
  stored->code = 304;
  stored->reason.reset();
  stored->age = std::to_string(cache_section->current_age(object_of(c)));
  c->rheader = std::move(stored);
  xcache_header_update(c, 0);
  keepalive_check_client(c);
  header_send(c->rheader.get(), c, Flow::to_client, 2);
  c->log.status = 304;
  c->log.size = 0;
  header_give_back(c->rheader);
}

}  // namespace

std::string cache_key_on_same_host(const CONNECTION_T* c, const std::string& url) {
  const HEADER* h = c->header.get();
  if (url.empty() || h == nullptr) return "";
  // Keys are URLs in their one form, so the URL named here is brought to it too.
  std::string file;
  if (url.front() == '/') {
    if (url.size() > 1 && url[1] == '/') return "";  // another authority
    url_path_fix_into(url, file);
    url_path_canonical(file);
    return key_of(h->protocol, h->host, h->port, file);
  }
  unique_url parsed(url_parse(url.c_str()));
  if (parsed == nullptr || parsed->protocol == nullptr || parsed->host == nullptr ||
      parsed->path == nullptr)
    return "";
  std::string host = parsed->host;
  if (url_host_canonical(host) != HostFault::none) return "";
  if (h->protocol != parsed->protocol || h->host != host || h->port != parsed->port) return "";
  file = parsed->path;
  url_path_canonical(file);
  return key_of(parsed->protocol, host, parsed->port, file);
}

namespace {

// The answer to a request that wants the cache only (only-if-cached) and found nothing it could
// serve without the origin.
void gateway_timeout_send(CONNECTION_T* c) {
  auto head = std::unique_ptr<HEADER>(header_new());
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->code = STATUS_GATEWAY_TIMEOUT;
  head->content_length = 0;
  head->flags |= HEADER_HAS_LENGTH;
  c->rheader = std::move(head);
  xcache_header_update(c, 1);
  keepalive_check_client(c);
  header_send(c->rheader.get(), c, Flow::to_client, 2);
  header_give_back(c->rheader);
  c->log.set_own_answer(CACHE_MISS, STATUS_GATEWAY_TIMEOUT);
}

// A Range answered from a complete, fresh object: the part with its Content-Range, or 416 with
// the body's length. False when the whole body is the answer (several ranges, If-Range naming
// another version, no Range that reads).
bool range_send(CONNECTION_T* c) {
  std::unique_ptr<HEADER> stored = cache_section->stored_head(object_of(c));
  if (stored == nullptr) return false;
  const size_t length = cache_section->get_cachemap_size(object_of(c));
  const ByteRange range = requested_range(c->header.get(), stored.get(), length);
  if (range.kind == ByteRange::Kind::whole) return false;
  stored_head_clean(stored.get());
  const bool part = range.kind == ByteRange::Kind::part;
  stored->code = part ? 206 : 416;
  stored->reason.reset();
  stored->age = std::to_string(cache_section->current_age(object_of(c)));
  const size_t sent = part ? range.last - range.first + 1 : 0;
  stored->content_length = sent;
  stored->flags |= HEADER_HAS_LENGTH;
  stored->chunked = 0;
  const std::string content_range =
      "bytes " +
      (part ? std::to_string(range.first) + "-" + std::to_string(range.last) : std::string("*")) +
      "/" + std::to_string(length);
  head_line_remove(stored.get(), "Content-Range");
  header_line_add(stored->headers, 1, "Content-Range", content_range);
  c->rheader = std::move(stored);
  xcache_header_update(c, 0);
  keepalive_check_client(c);
  header_send(c->rheader.get(), c, Flow::to_client, 2);
  header_give_back(c->rheader);
  long delivered = part ? cache_section->send_part(object_of(c), c, range.first, sent) : 0;
  // Part of a part seen by the client: nothing after it can be framed.
  if (delivered < 0) c->keepalive = 0;
  c->log.status = part ? 206 : 416;
  c->log.size = delivered > 0 ? static_cast<uint64_t>(delivered) : 0;
  return true;
}

int stored_lookup(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  if (cache_section == nullptr || !answerable_from_cache(h)) return 0;
  const bool offline = (c->flags & CONN_OFFLINE) != 0;
  const unsigned mode = offline ? static_cast<unsigned>(CACHE_OFFLINE) : 0u;
  CACHEMAP* o = cache_section->cache_open(c, h->url, nullptr, mode);
  if (o == nullptr) return 0;
  CacheSection::HitCheck hit = cache_section->hit_check(h, o, offline);
  if (!hit.bufferwait && !hit.variant) {
    // The URL's own object is another variant: this one may be in its slot.
    const std::string slot = cache_section->variant_key(o, h);
    cache_section->cache_close(o, false);
    o = slot.empty() ? nullptr : cache_section->cache_open(c, slot, nullptr, mode);
    if (o == nullptr) {
      putlog(LOG_DEBUG | LOG_CACHE, "variant differs: %s", h->url.c_str());
      return 0;
    }
    hit = cache_section->hit_check(h, o, offline);
  }
  if (hit.bufferwait) {
    c->cache = o;
    cache_section->send_status(c, o);
    return 2;
  }
  if (!hit.variant) {
    putlog(LOG_DEBUG | LOG_CACHE, "variant differs: %s", h->url.c_str());
    cache_section->cache_close(o, false);
    return 0;
  }
  const bool ranged = !h->range.empty() && !(c->flags & CONN_HEAD);
  if (ranged && (hit.revalidate || (cache_section->flag_get(o) & CACHE_WRITING))) {
    // A part of a copy that is stale or still arriving is the origin's to give.
    cache_section->cache_close(o, false);
    return 0;
  }
  c->cache = o;
  // A line per hit would cost more than the hit itself: it is for debugging the cache only.
  putlog(LOG_DEBUG | LOG_CACHE, "hit: %s", h->url.c_str());
  c->log.set_cachecode(CACHE_HIT);
  if (hit.revalidate) {
    c->flags |= CONN_REVALIDATE;
    if (hit.client_match) c->flags |= CONN_CLIENT_CURRENT;
    return 1;
  }
  if (hit.background_token != 0) {
    if (std::unique_ptr<HEADER> stored = cache_section->stored_head_locked(o))
      background_revalidation_start(*h, *stored, o->key,
                                    [key = o->key, token = hit.background_token](
                                        const HEADER& request, const HEADER* answer) {
                                      if (cache_section != nullptr)
                                        cache_section->background_done(key, token, request, answer);
                                    });
    putlog(LOG_CACHE, "served stale while revalidating: %s", h->url.c_str());
  }
  if (hit.client_match) {
    std::unique_ptr<HEADER> stored = cache_section->stored_head(o);
    if (stored != nullptr) {
      c->log.set_cachecode(CACHE_IMS_HIT);
      not_modified_send(c, std::move(stored));
      return 2;
    }
  }
  if (ranged && range_send(c)) return 2;
  return 1;
}

}  // namespace

int cache_lookup(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  if (h == nullptr || h->type == HEADER_CONNECT) return 0;
  const CacheControl asked = head_cache_control(h);
  if (asked.no_store) c->flags |= CONN_NOSTORE;
  const int found = stored_lookup(c);
  if (!asked.only_if_cached || (found == 1 && !(c->flags & CONN_REVALIDATE)) || found == 2)
    return found;
  // Only a copy that needs no origin may answer.
  putlog(LOG_DEBUG | LOG_CACHE, "only-if-cached, nothing to serve: %s", h->url.c_str());
  if (c->cache != nullptr) {
    cache_section->cache_close(object_of(c), false);
    c->cache = nullptr;
  }
  c->flags &= ~(CONN_REVALIDATE | CONN_CLIENT_CURRENT);
  gateway_timeout_send(c);
  return 2;
}

bool cache_stale_allowed(CONNECTION_T* c) {
  // must-revalidate, proxy-revalidate, s-maxage and no-cache all forbid a copy nobody confirmed.
  if (c->cache == nullptr ||
      (cache_section->flag_get(object_of(c)) & (CACHE_NOSTALE | CACHE_VIOLATION)))
    return false;
  c->flags &= ~CONN_REVALIDATE;
  putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
  c->log.set_cachecode(CACHE_REF_FAIL_HIT);
  return true;
}

bool cache_stored_head_text(CONNECTION_T* c, std::string* head) {
  return c->cache != nullptr && cache_section->cachemap_headers(object_of(c), head);
}

namespace {

// The stored head with the fields of the origin's answer that confirmed it.
std::optional<std::string> confirmed_head(CONNECTION_T* c) {
  std::unique_ptr<HEADER> stored = cache_section->stored_head_locked(object_of(c));
  if (stored == nullptr) return std::nullopt;
  return updated_head_text(c->header.get(), stored.get(), c->rheader.get());
}

bool server_error(int code) {
  return code == 500 || code == 502 || code == 503 || code == 504;
}

}  // namespace

int cache_validation(CONNECTION_T* c) {
  const HEADER* r = c->rheader.get();
  putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s", r->code,
         r->last_modified.empty() ? "NULL" : r->last_modified.c_str());
  c->flags &= ~CONN_REVALIDATE;
  if (r->code == 304) {
    std::optional<std::string> head = confirmed_head(c);
    cache_section->validated(object_of(c), response_date(r, time(nullptr)),
                             head ? &*head : nullptr);
    c->flags |= CONN_VALIDATED;
    c->log.set_cachecode(CACHE_REFRESH_HIT);
    putlog(LOG_CACHE, "validated: %s", c->header->url.c_str());
    if (c->flags & CONN_CLIENT_CURRENT) {
      // The client holds the copy the origin just confirmed: it needs no body.
      std::unique_ptr<HEADER> stored = cache_section->stored_head(object_of(c));
      if (stored != nullptr) {
        not_modified_send(c, std::move(stored));
        return 2;
      }
    }
    return 1;
  }
  if (server_error(r->code) &&
      cache_section->stale_usable(object_of(c), c->header.get(), StaleUse::on_error)) {
    // The origin's error page stays unread on its connection: it is never reused.
    c->server_keepalive = 0;
    c->log.set_cachecode(CACHE_REF_FAIL_HIT);
    putlog(LOG_WARNING | LOG_CACHE, "origin answered %d, serving the stale copy: %s", r->code,
           c->header->url.c_str());
    return 1;
  }
  if ((c->flags & CONN_HEAD) && r->code != 304) {
    // A HEAD answer describes the stored body without sending it: when it matches, its fields
    // refresh the stored head, and the answer itself goes to the client.
    std::unique_ptr<HEADER> stored = cache_section->stored_head_locked(object_of(c));
    if (stored != nullptr && head_response_matches(stored.get(), r)) {
      const std::string head = updated_head_text(c->header.get(), stored.get(), r);
      cache_section->validated(object_of(c), response_date(r, time(nullptr)), &head);
      c->log.set_cachecode(CACHE_REFRESH_MISS);
      cache_section->cache_close(object_of(c), false);
      c->cache = nullptr;
      return 0;
    }
  }
  c->log.set_cachecode(CACHE_REFRESH_MISS);
  putlog(LOG_CACHE, "failed validation: %s", c->header->url.c_str());
  // The invalidation takes this request's reference with it.
  cache_section->invalidate(object_of(c));
  c->cache = nullptr;
  return 0;
}

void cache_hit_prepare(CONNECTION_T* c) {
  HEADER* r = c->rheader.get();
  const CacheSection::HitFacts facts = cache_section->hit_facts(object_of(c));
  stored_head_clean(r);
  r->age = std::to_string(facts.age);
  if (!(c->flags & CONN_VALIDATED) && (facts.flags & CACHE_EXPIRED)) r->warning = "110 stale cache";
  if (!(facts.flags & CACHE_WRITING) && r->code != 204) {
    r->content_length = facts.body;
    r->flags |= HEADER_HAS_LENGTH;
  }
  r->chunked = 0;
  xcache_header_update(c, 0);
}

void cache_response(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  const HEADER* r = c->rheader.get();
  if (cache_section == nullptr || h == nullptr || r == nullptr) return;
  if (!method_safe(h->method) && r->code >= 200 && r->code < 400) {
    // The request may have changed the resource: no stored copy of it may be served again.
    cache_section->invalidate_key(h->url);
    for (const std::string* named : {&r->location, head_line(r, "Content-Location")}) {
      if (named == nullptr) continue;
      const std::string key = cache_key_on_same_host(c, *named);
      if (!key.empty()) cache_section->invalidate_key(key);
    }
    return;
  }
  if (c->cache != nullptr || !cacheable(h) || !cacheable(r)) return;
  const bool cookies_forced = sets_cookie(r) && cache_section->refresh_stores_cookies(c);
  const std::string refusal = storage_refusal(h, r, cookies_forced);
  if (!refusal.empty()) {
    putlog(LOG_DEBUG | LOG_CACHE, "not stored (%s): %s", refusal.c_str(), h->url.c_str());
    return;
  }
  const std::string head = stored_head_text(h, r);
  // A new variant of a URL that keeps another goes to its slot, beside it.
  const std::string variant = cache_variant(h, r);
  const std::string key = !variant.empty() && cache_section->other_variant_stored(h->url, variant)
                              ? variant_slot_key(h->url, variant)
                              : h->url;
  CACHEMAP* o = cache_section->cache_open(c, key, &head, CACHE_WRITING);
  if (o == nullptr) return;
  c->cache = o;
  c->flags |= CONN_CACHING;
}

int cache_body_add(CacheHandle* handle, const char* bytes, unsigned len) {
  return cache_section->add(object_of(handle), bytes, len);
}

long cache_body_send(CONNECTION_T* c) {
  if (c->cache == nullptr || c->client == nullptr) return -1;
  if (c->flags & CONN_HEAD) return 0;
  long sent = cache_section->send(object_of(c), c, Flow::to_client);
  // A head held back for its body must not stay behind when no body went out.
  if (c->client != nullptr && c->client->Frozen()) c->client->Flush();
  if (sent > 0) c->received += static_cast<uint64_t>(sent);
  if (sent < 0) {
    // The client saw part of a body: nothing after it can be framed.
    c->keepalive = 0;
  }
  return sent;
}

bool cache_body_read(CONNECTION_T* c, Filebuf* into) {
  return c->cache != nullptr && cache_section->read_filebuf(object_of(c), c, into);
}

void cache_buffer_wait(CONNECTION_T* c) {
  if (c->cache == nullptr || c->client == nullptr) return;
  // Later requests for the object get the status page too until the download is complete.
  cache_section->flag_set(object_of(c), CACHE_BUFFERWAIT | CACHE_PREFETCHED);
  cache_section->send_status(c, object_of(c));
}

void cache_release(CacheHandle* handle, bool failed, bool caching) {
  CACHEMAP* o = object_of(handle);
  if (o == nullptr || cache_section == nullptr) return;
  if (caching && failed) {
    cache_section->invalidate(o);
    return;
  }
  cache_section->cache_close(o, caching);
}

bool cache_copy_scanned(CONNECTION_T* c) {
  if (c->cache == nullptr || cache_section == nullptr ||
      (c->flags & (CONN_CACHING | CONN_REVALIDATE)))
    return false;
  return (cache_section->flag_get(object_of(c)) & CACHE_CLEAN) != 0;
}

void cache_copy_mark_scanned(CONNECTION_T* c) {
  // Only the connection that stores the object has read the bytes it holds.
  if (c->cache == nullptr || cache_section == nullptr || !(c->flags & CONN_CACHING)) return;
  cache_section->flag_set(object_of(c), CACHE_CLEAN);
}

int cache_waiters(CacheHandle* handle) {
  return handle != nullptr && cache_section != nullptr ? cache_section->refcount(object_of(handle))
                                                       : 0;
}
