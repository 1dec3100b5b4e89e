// Revalidation in the background, for an object served stale while its response allowed that
// (stale-while-revalidate): a thread of its own asks the origin with the object's validators
// and hands the answer to the cache. Holds no state: what runs is marked on the object
// (CACHEMAP.background_until, under the cache's mutex), one revalidation per object at a time,
// each ended by a deadline. Only plain HTTP origins asked directly are revalidated this way.
#pragma once

#include <ctime>
#include <functional>
#include <string>

struct HEADER;

// Seconds a background revalidation may take, connecting and reading the answer's head.
constexpr time_t BACKGROUND_REVALIDATION_DEADLINE = 30;

// Whether a request's object can be revalidated in the background (a plain HTTP URL).
bool background_revalidation_possible(const HEADER* request);
// What becomes of the origin's answer (its head; null when none came before the deadline).
using BackgroundAnswer = std::function<void(const HEADER& request, const HEADER* answer)>;
// Starts the revalidation of the object stored under `key` for `request` (copied), with the
// stored head `stored` (its validators, the names it varies on); `done` runs on the thread.
void background_revalidation_start(const HEADER& request, const HEADER& stored,
                                   const std::string& key, BackgroundAnswer done);
