// The cache page of the "cache" URL command: what the cache holds for the request's URL (where
// it is stored, its size, times, freshness parameters, flags and stored head), read under the
// cache's mutex and sent as the answer to the request.
// No lock of its own: the object is read through CacheSection::read_locked.
#pragma once

struct CONNECTION_T;

// Sends the page for the request's URL: "Nothing found" when the cache holds no object for it.
void cache_show(CONNECTION_T* connection);
// The pipeline's side: the page when `command` is "cache"; true when it was sent.
bool cache_page(CONNECTION_T* connection, const char* command);
