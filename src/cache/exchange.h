// What the request pipeline asks of the cache, at the phases and points it plugs into
// (http/pipeline.h, http/proto_http.h): the lookup before the upstream is chosen, the stored copy
// served in place of an upstream response, the revalidation answer, storing an upstream response as
// its body passes, and dropping what an unsafe request changed. Holds no state: objects and their
// locking belong to CacheSection.
#pragma once

#include <string>

class Filebuf;
struct CacheHandle;
struct CACHEMAP;
struct CONNECTION_T;

int cache_lookup(CONNECTION_T* connection);
bool cache_stale_allowed(CONNECTION_T* connection);
bool cache_stored_head_text(CONNECTION_T* connection, std::string* head);
// The origin's answer to a revalidation: 1 the stored copy is served, 2 the client was answered
// (a 304: its own copy is the one confirmed), 0 the origin's answer goes on.
int cache_validation(CONNECTION_T* connection);
void cache_hit_prepare(CONNECTION_T* connection);
void cache_response(CONNECTION_T* connection);
int cache_body_add(CacheHandle* object, const char* bytes, unsigned len);
long cache_body_send(CONNECTION_T* connection);
bool cache_body_read(CONNECTION_T* connection, Filebuf* into);
void cache_buffer_wait(CONNECTION_T* connection);
void cache_release(CacheHandle* object, bool failed, bool caching);
// Whether the connection serves a stored copy (not one it is storing or revalidating) that
// was marked scanned clean.
bool cache_copy_scanned(CONNECTION_T* connection);
// Marks the object the connection is storing as scanned clean; nothing when it stores none.
void cache_copy_mark_scanned(CONNECTION_T* connection);
int cache_waiters(CacheHandle* object);
// The cache key of a URL written in a response (Location, Content-Location) on the request's own
// scheme, host and port; "" for one elsewhere or unreadable.
std::string cache_key_on_same_host(const CONNECTION_T* connection, const std::string& url);
