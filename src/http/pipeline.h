// The request pipeline: the phases a request and its response pass through, and the handlers
// the subsystems above http plug into each phase from their install functions, in the order
// they are added. Every handler answers with one Verdict, and every phase runs its handlers
// under one stop rule: the first verdict other than `proceed` ends the phase and is its
// result. The rewriting phases are the exception (request_head, response_head, response_body):
// each handler edits what the previous one left, so every handler runs, and the phase's result
// is the first verdict other than `proceed` that any of them gave.
// No lock: handlers are added only by the start-up thread (or a test's own thread) before any
// worker exists, and the table is only read afterwards.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "http/sides.h"

struct CONNECTION_T;
class Filebuf;

// In the order a request meets them. Each names the arguments its handlers take after the
// connection: (body) a buffer, null where the phase has none; (side) the request or the
// response; (command) a URL command's name; (group, counter) a statistics counter.
enum class Phase : int {
  site_scores,             // ()  the site-category scores of the request's site
  profiles,                // ()  the profile rules give the request its profile names
  request_head,            // (body) rewrites the request head's text (rewriting)
  access,                  // (body) access and authentication; answered: a response is attached
  request_body,            // (body) rewrites or answers the request body; answered: attached
  bypass,                  // ()  the "bypass" URL command widens the checks the request skips
  redirect,                // (side) redirect rules; answered: the redirect was sent
  header_filter,           // (side) drops and adds head lines
  interface,               // ()  the web interface; answered: it took the request
  statistics,              // (group, counter) counts the request in a statistics group
  url_command_page,        // (command) the page of a URL command; answered: the page was sent
  request_checks,          // (body) the URL filter; refused: the refusal was sent
  cache_lookup,            // ()  stored: an object is attached; answered: the cache answered
  forward,                 // ()  chooses the upstream: parent proxies, SOCKS
  scheme_supported,        // ()  answered: a handler fetches the request's scheme itself
  fetch,                   // ()  fetches a scheme of its own; answered: the request was served
  stale_copy,              // ()  the origin is out of reach; stored: serve the attached copy
  parent_challenge,        // ()  a parent proxy's 407; answered: resent with credentials
  cache_validation,        // ()  the origin answered a revalidation; stored: serve the copy,
                           //     answered: the exchange is done
  cache_hit,               // ()  a stored copy is served: its Age, Warning, length, X-Cache
  cache_response,          // ()  a response from upstream is stored, or what it changed dropped
  response_head,           // (body) rewrites the response head's text (rewriting)
  mime_check,              // ()  the MIME filter; refused: blocked, its page sent
  buffering,               // (body) collect: the body must be collected whole before it goes
                           //     on. Asked before the request goes upstream too, while the
                           //     connection has no response head: collect then means the body
                           //     of some response to the request may be wanted
  buffer_wait,             // ()  a buffering client gave up waiting: the download's page
  before_response_checks,  // (body) sees the collected body first; answered: it was served
  response_checks,         // (body) the body checks; refused: blocked, the refusal sent
  after_response_checks,   // (body) the checks passed; answered: it was served
  response_body,           // (body) rewrites the collected body (rewriting)
  request_done,            // ()  a request was answered, for the performance log
};
inline constexpr std::size_t kPhaseCount = static_cast<std::size_t>(Phase::request_done) + 1;

enum class Verdict {
  proceed,   // nothing to say: the next handler, then the rest of the request
  answered,  // the handler answered the client (or attached the answer): the request ends
  refused,   // a check refused the request or response and sent the refusal
  collect,   // the buffering decision: the response body must be collected whole
  stored,    // the cache: a stored copy is attached, or is to be served
};

// Handlers by the arguments they take after the connection.
using BodyHandler = Verdict (*)(CONNECTION_T*, Filebuf* body);
using PlainHandler = Verdict (*)(CONNECTION_T*);
using SideHandler = Verdict (*)(CONNECTION_T*, Side side);
using CommandHandler = Verdict (*)(CONNECTION_T*, const char* command);
using CounterHandler = Verdict (*)(CONNECTION_T*, const char* group, const char* counter);

// For the body phases asked without a body.
inline constexpr Filebuf* kNoBody = nullptr;

// Appends the handler to the phase, under the subsystem and name the printed table shows.
// False when the handler is null, already in the phase, or takes other arguments than the
// phase gives.
bool pipeline_add(Phase phase, const char* subsystem, const char* name, BodyHandler handler);
bool pipeline_add(Phase phase, const char* subsystem, const char* name, PlainHandler handler);
bool pipeline_add(Phase phase, const char* subsystem, const char* name, SideHandler handler);
bool pipeline_add(Phase phase, const char* subsystem, const char* name, CommandHandler handler);
bool pipeline_add(Phase phase, const char* subsystem, const char* name, CounterHandler handler);
// Takes the handler out of whichever phase holds it; false when none did.
bool pipeline_remove_erased(void (*handler)());
template <class Handler>
bool pipeline_remove(Handler handler) {
  return pipeline_remove_erased(reinterpret_cast<void (*)()>(handler));
}
bool pipeline_registered(Phase phase);

// Runs the phase's handlers under the stop rule above; proceed when it has none. A run whose
// arguments are not the phase's own is a programming error and runs nothing.
Verdict pipeline_run(Phase phase, CONNECTION_T* c, Filebuf* body);
Verdict pipeline_run(Phase phase, CONNECTION_T* c);
Verdict pipeline_run(Phase phase, CONNECTION_T* c, Side side);
Verdict pipeline_run(Phase phase, CONNECTION_T* c, const char* command);
Verdict pipeline_run(Phase phase, CONNECTION_T* c, const char* group, const char* counter);

// Runs a head rewriting phase on a head, in place. The handlers get the text with a
// terminating NUL counted in the buffer's size; what they leave replaces the head as counted
// bytes (a NUL inside the head stays, for the parser to refuse). False when they left no text
// at all; `changed` (when given) tells whether the text is another than it was.
bool pipeline_head_rewrite(Phase phase, CONNECTION_T* c, std::string& head,
                           bool* changed = nullptr);

const char* phase_name(Phase phase);
// One handler of the table as the pages list it: its place in its phase counts from 1.
struct PipelineRow {
  Phase phase;
  int order;
  const char* handler;
  const char* subsystem;
};
// Every handler in running order; a phase without handlers has no row.
std::vector<PipelineRow> pipeline_rows();
// The table, one handler a line in running order: phase, its place in the phase, handler name,
// subsystem; a phase without handlers has no line.
std::string pipeline_table();
