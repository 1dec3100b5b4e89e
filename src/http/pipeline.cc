/*
 * Keeps, for each phase, an ordered list of handlers that are stored under one erased
 * function-pointer type, and runs that list. Each pipeline_add overload tags its handler with the
 * argument shape of its type. add refuses the handler when that tag differs from the shape
 * phase_arguments gives the phase, and each pipeline_run overload casts the handler back only
 * after the same check. run applies the stop rule, with all handlers running in the rewriting
 * phases. pipeline_head_rewrite passes a head through one of those phases in a thread's reused
 * buffer, and phase_name, pipeline_rows and pipeline_table print the table.
 */
#include "http/pipeline.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/filebuf.h"

namespace {

// The arguments a phase's handlers take after the connection.
enum class Arguments { body, plain, side, command, counter };

// This mapping must agree with the handler types the phases are documented with: a body phase
// missing here would fall to plain, and every BodyHandler added to it would be refused. Example:
// Phase::fetch reaches default and takes PlainHandler.
constexpr Arguments phase_arguments(Phase phase) {
  switch (phase) {
    case Phase::request_head:
    case Phase::access:
    case Phase::request_body:
    case Phase::request_checks:
    case Phase::response_head:
    case Phase::buffering:
    case Phase::before_response_checks:
    case Phase::response_checks:
    case Phase::after_response_checks:
    case Phase::response_body:
      return Arguments::body;
    case Phase::redirect:
    case Phase::header_filter:
      return Arguments::side;
    case Phase::url_command_page:
      return Arguments::command;
    case Phase::statistics:
      return Arguments::counter;
    default:
      return Arguments::plain;
  }
}

// Only these three phases run every handler; every other phase stops at the first verdict that is
// not proceed.
constexpr bool phase_rewrites(Phase phase) {
  return phase == Phase::request_head || phase == Phase::response_head ||
         phase == Phase::response_body;
}

// Each handler is kept under one erased type and called only through the type of its phase,
// which pipeline_add checked it has.
struct Entry {
  // Only the pointer is kept, so the string must outlive the table.
  const char* subsystem;
  const char* name;
  // The handler is held as void (*)() and is only called after a cast back to its phase's handler
  // type.
  void (*handler)();
};

// The table is a function-local static: it is built on first use, even when the first use comes
// from another file's static initialisation.
std::array<std::vector<Entry>, kPhaseCount>& phases() {
  static std::array<std::vector<Entry>, kPhaseCount> table;
  return table;
}

const std::vector<Entry>& entries_of(Phase phase) {
  return phases()[static_cast<std::size_t>(phase)];
}

bool add(Phase phase, Arguments arguments, const char* subsystem, const char* name,
         void (*handler)()) {
  if (handler == nullptr || phase_arguments(phase) != arguments) return false;
  std::vector<Entry>& list = phases()[static_cast<std::size_t>(phase)];
  // Duplicates are checked only within the phase, so the same handler may sit in two phases, and a
  // later removal then takes out only one of them.
  if (std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.handler == handler; }))
    return false;
  list.push_back(Entry{subsystem, name, handler});
  return true;
}

template <class Handler, class... Args>
Verdict run(Phase phase, Arguments arguments, Args... args) {
  // A call whose arguments differ from the phase's runs nothing, so the reinterpret_cast below
  // only ever restores the type the handler was added with.
  if (phase_arguments(phase) != arguments) return Verdict::proceed;
  const bool every = phase_rewrites(phase);
  Verdict result = Verdict::proceed;
  for (const Entry& e : entries_of(phase)) {
    Verdict v = reinterpret_cast<Handler>(e.handler)(args...);
    if (v == Verdict::proceed) continue;
    // Example: handlers answering proceed, refused, answered. An ordinary phase returns refused
    // and never calls the third handler; a rewriting phase calls all three and still returns
    // refused.
    if (!every) return v;
    if (result == Verdict::proceed) result = v;
  }
  return result;
}

// The most a thread keeps of the buffer its heads are rewritten in.
constexpr unsigned kKeptHeadBuffer = 128 * 1024;

}  // namespace

// Each overload erases its handler and tags it with the argument shape of its own type.
bool pipeline_add(Phase phase, const char* subsystem, const char* name, BodyHandler handler) {
  return add(phase, Arguments::body, subsystem, name, reinterpret_cast<void (*)()>(handler));
}
bool pipeline_add(Phase phase, const char* subsystem, const char* name, PlainHandler handler) {
  return add(phase, Arguments::plain, subsystem, name, reinterpret_cast<void (*)()>(handler));
}
bool pipeline_add(Phase phase, const char* subsystem, const char* name, SideHandler handler) {
  return add(phase, Arguments::side, subsystem, name, reinterpret_cast<void (*)()>(handler));
}
bool pipeline_add(Phase phase, const char* subsystem, const char* name, CommandHandler handler) {
  return add(phase, Arguments::command, subsystem, name, reinterpret_cast<void (*)()>(handler));
}
bool pipeline_add(Phase phase, const char* subsystem, const char* name, CounterHandler handler) {
  return add(phase, Arguments::counter, subsystem, name, reinterpret_cast<void (*)()>(handler));
}

bool pipeline_remove_erased(void (*handler)()) {
  // Phases are searched in enum order, and only the first entry found is erased.
  for (std::vector<Entry>& list : phases()) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Entry& e) { return e.handler == handler; });
    if (it == list.end()) continue;
    list.erase(it);
    return true;
  }
  return false;
}

bool pipeline_registered(Phase phase) {
  return !entries_of(phase).empty();
}

Verdict pipeline_run(Phase phase, CONNECTION_T* c, Filebuf* body) {
  return run<BodyHandler>(phase, Arguments::body, c, body);
}
Verdict pipeline_run(Phase phase, CONNECTION_T* c) {
  return run<PlainHandler>(phase, Arguments::plain, c);
}
Verdict pipeline_run(Phase phase, CONNECTION_T* c, Side side) {
  return run<SideHandler>(phase, Arguments::side, c, side);
}
Verdict pipeline_run(Phase phase, CONNECTION_T* c, const char* command) {
  return run<CommandHandler>(phase, Arguments::command, c, command);
}
Verdict pipeline_run(Phase phase, CONNECTION_T* c, const char* group, const char* counter) {
  return run<CounterHandler>(phase, Arguments::counter, c, group, counter);
}

bool pipeline_head_rewrite(Phase phase, CONNECTION_T* c, std::string& head, bool* changed) {
  if (changed != nullptr) *changed = false;
  // Nothing to run: the head is not copied through a buffer for nobody.
  if (!pipeline_registered(phase)) return true;
  // Every request passes its heads through here while a rewriting section is configured, even
  // one with nothing to do: the thread's buffer is reused rather than a block made per head.
  thread_local Filebuf buffer;
  // The buffer keeps the previous head of this thread, so it is emptied before use.
  buffer.Resize(0);
  buffer.Add(head);
  // The added NUL is counted in size, so handlers can read the data as a C string.
  buffer.Add("", 1);
  pipeline_run(phase, c, &buffer);
  // A handler that empties the buffer makes the result false and leaves `head` as it was.
  bool left_text = buffer.data != nullptr && buffer.size > 0;
  if (left_text) {
    std::string_view text = buffer.view();
    // Only one trailing NUL is stripped; NULs inside the text stay part of the head.
    if (text.back() == '\0') text.remove_suffix(1);
    if (changed != nullptr) *changed = text != head;
    head.assign(text);
  }
  // A head a rule blew up does not stay with the thread.
  if (buffer.capacity > kKeptHeadBuffer) buffer.Swap(nullptr);
  return left_text;
}

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::site_scores:
      return "site_scores";
    case Phase::profiles:
      return "profiles";
    case Phase::request_head:
      return "request_head";
    case Phase::access:
      return "access";
    case Phase::request_body:
      return "request_body";
    case Phase::bypass:
      return "bypass";
    case Phase::redirect:
      return "redirect";
    case Phase::header_filter:
      return "header_filter";
    case Phase::interface:
      return "interface";
    case Phase::statistics:
      return "statistics";
    case Phase::url_command_page:
      return "url_command_page";
    case Phase::request_checks:
      return "request_checks";
    case Phase::cache_lookup:
      return "cache_lookup";
    case Phase::forward:
      return "forward";
    case Phase::scheme_supported:
      return "scheme_supported";
    case Phase::fetch:
      return "fetch";
    case Phase::stale_copy:
      return "stale_copy";
    case Phase::parent_challenge:
      return "parent_challenge";
    case Phase::cache_validation:
      return "cache_validation";
    case Phase::cache_hit:
      return "cache_hit";
    case Phase::cache_response:
      return "cache_response";
    case Phase::response_head:
      return "response_head";
    case Phase::mime_check:
      return "mime_check";
    case Phase::buffering:
      return "buffering";
    case Phase::buffer_wait:
      return "buffer_wait";
    case Phase::before_response_checks:
      return "before_response_checks";
    case Phase::response_checks:
      return "response_checks";
    case Phase::after_response_checks:
      return "after_response_checks";
    case Phase::response_body:
      return "response_body";
    case Phase::request_done:
      return "request_done";
  }
  // Reached only for a value outside the enum, since every named phase returns above.
  return "?";
}

std::vector<PipelineRow> pipeline_rows() {
  std::vector<PipelineRow> rows;
  for (std::size_t p = 0; p < kPhaseCount; ++p) {
    const Phase phase = static_cast<Phase>(p);
    int order = 0;
    // The order restarts at 1 for each phase, and phases are listed in enum order, which is their
    // running order.
    for (const Entry& e : entries_of(phase)) rows.push_back({phase, ++order, e.name, e.subsystem});
  }
  return rows;
}

std::string pipeline_table() {
  std::string text;
  char line[256];
  for (const PipelineRow& row : pipeline_rows()) {
    // The fields are padded to fixed widths (24 for the phase, 2 for the place, 28 for the handler
    // name), so the columns line up in the printed table.
    std::snprintf(line, sizeof line, "%-24s %2d  %-28s %s\n", phase_name(row.phase), row.order,
                  row.handler, row.subsystem);
    text += line;
  }
  return text;
}
