// The stage table: named points of the request pipeline where a higher subsystem plugs its
// work into a lower one at start-up, instead of the lower one reaching up for it. Each stage
// has one function type; a stage nobody registered for gives its neutral answer, so the
// pipeline runs the same with or without the unit behind it.
//
// Every extension point of the system is this table or one of the tables below; a lower unit
// never keeps a function pointer of its own for a higher one to fill.
// Where the other extension points live (each built on the same registry template):
//   processor stages 0-7   `processors` (http/processors.h): request checks, body and head
//                          rewriting, response checks, the buffering decision, access
//   hook stages 0-2        `hooks` (core/hooks.h): start-up, before and after the checks of
//                          a buffered response
//   stop, hang-up, rotate  signals_on_stop / signals_on_hangup / signals_on_rotate (core/signals.h)
//   periodic work          timers_add (core/timers.h)
//   protocol handlers      `protocols` (http/protocol.h), by exact scheme
//
// No lock: entries are added only by the start-up thread before any worker exists, and the
// table is only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "core/registry.h"

struct CONNECTION_T;
struct CACHEMAP;
class Filebuf;
struct url_command_t;
class HTMLStream;
class Socket;
class StringList;
enum class NetEvent;
enum class ServerPoolEvent;
enum class ClientPoolEvent;
enum class Side;

enum class Stage : int {
  redirect,              // redirect rules for the request or the response; 1: answered
  header_filter,         // header filter of the request or the response head
  diagnostic_page,       // page for a URL command; true: the page answered the request
  stats_count,           // statistics counter of a group (request kinds, hosts, MIME types)
  url_command_extract,   // URL commands in front of the host, taken off the request
  url_command_referer,   // an admitted GET whose commands came from its Referer; true: redirected
  url_command_log,       // the request's URL commands into the log
  url_command_location,  // URL commands written back into a server's Location
  site_scores,           // site-category scores of the request's site
  interface_request,     // whether the web interface takes the request
  interface_answer,      // the web interface's page for a request it took
  cache_lookup,          // the cache's object for the request: 1 attached, 2 answered, 0 none
  cache_stale_allowed,   // revalidation could not reach the origin; true: serve the copy
  cache_stored_head,     // the attached object's stored head text; false: none
  cache_validation,      // the origin's answer to a revalidation: 1 serve the copy, 2 done
  cache_hit_prepare,     // a stored copy is served: its Age, Warning, length and X-Cache
  cache_response,        // a response from upstream: stored, or what it changed dropped
  cache_add,             // body bytes of the response being stored; -1: no longer stored
  cache_body_send,       // the attached object's body to the client; bytes sent or -1
  cache_body_read,       // the attached object's body into a buffer; false: incomplete
  cache_buffer_wait,     // a buffering client gave up waiting: the download's status page
  forward,               // upstream selection (parent proxies, SOCKS)
  ftp_request,           // the FTP gateway; registered means FTP is spoken
  mime_check,            // the MIME filter; 1: blocked, its page sent
  request_done,          // a completed request, for the performance log
  url_command_find,      // whether the request carries a URL command, and its options
  url_command_names,     // the names of the request's URL commands, in the order written
  profiles_update,       // the profile rules add and remove the request's profile names
  parent_challenge,      // answer a parent proxy's 407 with its credentials; 1: resent
  bypass,                // the "bypass" URL command widens the checks the request skips
  cookie_filter,         // a Cookie/Set-Cookie line being written; 0 drop, 1 keep, 2 rebuilt
  request_body_discard,  // reads and drops a request body still arriving before a page is sent
  config_fetch,          // fetches a configuration URL; the HTTP status, <= 0 on failure
  html_linelength,       // where long texts in pages are broken; 0: never
  client_pool_relief,    // descriptors ran out: let go of the parked clients
  server_pool_relief,    // descriptors ran out: let go of the idle upstream connections
  cache_release,         // the request is done with its cache object
  url_commands_free,     // the request's URL-command list goes back to its unit
  htmlstream_free,       // the request's HTML stream goes back to its unit
  server_pool_add,       // parks an idle upstream socket; true: the pool took it
  server_pool_close_tunnel,  // closes the private upstream sockets kept for a client id
  socket_bytes,              // bytes a socket read and wrote, for the statistics
  net_event,                 // a connection event of the network layer, for the statistics
  serverpool_event,          // a server pool event, for the statistics
  clientpool_event,          // a client pool event, for the statistics
};

// The function type of each stage.
template <Stage S>
struct StageFn;
// clang-format off
template <> struct StageFn<Stage::redirect> { using type = int (*)(CONNECTION_T*, Side side); };
template <> struct StageFn<Stage::header_filter> { using type = void (*)(CONNECTION_T*, Side side); };
template <> struct StageFn<Stage::diagnostic_page> { using type = bool (*)(CONNECTION_T*, const char* command); };
template <> struct StageFn<Stage::stats_count> { using type = void (*)(CONNECTION_T*, const char* group, const char* counter); };
template <> struct StageFn<Stage::url_command_extract> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::url_command_referer> { using type = bool (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::url_command_log> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::url_command_location> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::site_scores> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::interface_request> { using type = bool (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::interface_answer> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::cache_lookup> { using type = int (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::cache_stale_allowed> { using type = bool (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::cache_stored_head> { using type = bool (*)(CONNECTION_T*, std::string* head); };
template <> struct StageFn<Stage::cache_validation> { using type = int (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::cache_hit_prepare> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::cache_response> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::cache_add> { using type = int (*)(CACHEMAP* object, const char* bytes, unsigned len); };
template <> struct StageFn<Stage::cache_body_send> { using type = long (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::cache_buffer_wait> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::cache_body_read> { using type = bool (*)(CONNECTION_T*, Filebuf* into); };
template <> struct StageFn<Stage::forward> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::ftp_request> { using type = int (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::mime_check> { using type = int (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::request_done> { using type = void (*)(); };
template <> struct StageFn<Stage::url_command_find> { using type = bool (*)(const CONNECTION_T*, const char* name, const char** options); };
template <> struct StageFn<Stage::url_command_names> { using type = StringList (*)(const CONNECTION_T*); };
template <> struct StageFn<Stage::profiles_update> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::parent_challenge> { using type = int (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::bypass> { using type = void (*)(CONNECTION_T*); };
template <> struct StageFn<Stage::cookie_filter> { using type = int (*)(CONNECTION_T*, Side side, const std::string& value, std::string* rebuilt); };
template <> struct StageFn<Stage::request_body_discard> { using type = int (*)(CONNECTION_T*, Side side); };
template <> struct StageFn<Stage::config_fetch> { using type = int (*)(const std::string& url, std::string* body); };
template <> struct StageFn<Stage::html_linelength> { using type = int (*)(); };
template <> struct StageFn<Stage::client_pool_relief> { using type = void (*)(); };
template <> struct StageFn<Stage::server_pool_relief> { using type = void (*)(); };
template <> struct StageFn<Stage::cache_release> { using type = void (*)(CACHEMAP* object, bool failed, bool caching); };
template <> struct StageFn<Stage::url_commands_free> { using type = void (*)(url_command_t** list); };
template <> struct StageFn<Stage::htmlstream_free> { using type = void (*)(HTMLStream* stream); };
template <> struct StageFn<Stage::server_pool_add> { using type = bool (*)(Socket* socket, const char* protocol, const char* host, int port, const char* user, const char* password, unsigned id); };
template <> struct StageFn<Stage::server_pool_close_tunnel> { using type = void (*)(unsigned id); };
template <> struct StageFn<Stage::socket_bytes> { using type = void (*)(std::uint64_t bytes_in, std::uint64_t bytes_out); };
template <> struct StageFn<Stage::net_event> { using type = void (*)(NetEvent event); };
template <> struct StageFn<Stage::serverpool_event> { using type = void (*)(ServerPoolEvent event, long value); };
template <> struct StageFn<Stage::clientpool_event> { using type = void (*)(ClientPoolEvent event, long value); };
// clang-format on

// Entries keep their function under one erased type; stage_add and the runners convert back
// to the stage's own type, so a function is only ever called through the type it was
// registered with.
struct StageEntry {
  Stage stage;
  void (*function)();
};
using StageTable = Registry<StageEntry, &StageEntry::stage>;
StageTable& stage_table();

// False when the function is null or already registered (at any stage).
template <Stage S>
bool stage_add(typename StageFn<S>::type function) {
  return stage_table().Add(StageEntry{S, reinterpret_cast<void (*)()>(function)});
}
template <Stage S>
bool stage_remove(typename StageFn<S>::type function) {
  return stage_table().Remove(reinterpret_cast<void (*)()>(function));
}
inline bool stage_registered(Stage stage) {
  return stage_table().Has(stage);
}

// Runs every function of a notification stage, in registration order.
template <Stage S, class... Args>
void stage_notify(Args... args) {
  stage_table().ForEach(S, [&](void (*erased)()) {
    reinterpret_cast<typename StageFn<S>::type>(erased)(args...);
    return false;
  });
}

// Asks the stage's functions in registration order until one answers, that is returns
// something other than `neutral` (a page stage asks each page until the one that knows the
// command); `neutral` when none answers or nothing is registered.
template <Stage S, class Result, class... Args>
Result stage_ask(Result neutral, Args... args) {
  Result answer = neutral;
  stage_table().ForEach(S, [&](void (*erased)()) {
    answer = reinterpret_cast<typename StageFn<S>::type>(erased)(args...);
    return !(answer == neutral);
  });
  return answer;
}
