/*
 * Wires the cache into the rest of the program once at start-up: the section's constructor goes to
 * the loader, each cache stage goes into the request pipeline as a function that returns a
 * verdict, and the cache's own functions are added to the hooks that transfers, pages and the stop
 * sequence call.
 */
#include "cache/cache.h"

#include "cache/cache_page.h"
#include "cache/cache_section.h"
#include "cache/exchange.h"
#include "config/xml.h"
#include "core/signals.h"
#include "core/threads.h"
#include "http/cache_peer.h"
#include "http/connection.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/transfer.h"

namespace {

// The lookup's and the revalidation's answer as a verdict: 1 a stored copy is to be served, 2
// the exchange answered the client itself, anything else nothing to say.
Verdict exchange_verdict(int answer) {
  // For example, cache_lookup returning 1 makes the pipeline serve the stored copy, while 0 or any
  // other value lets the request go on to the next phase.
  switch (answer) {
    case 1:
      return Verdict::stored;
    case 2:
      return Verdict::answered;
    default:
      return Verdict::proceed;
  }
}

// The exchange's functions keep their own answers (1 attached, 2 answered...); here each
// becomes the pipeline's verdict.
void request_phases_add() {
  constexpr const char* kCache = "cache";
  // The unary + turns each capture-less lambda into a plain function pointer.
  pipeline_add(
      Phase::cache_lookup, kCache, "lookup",
      +[](CONNECTION_T* c) { return exchange_verdict(cache_lookup(c)); });
  pipeline_add(
      Phase::stale_copy, kCache, "stale copy allowed",
      +[](CONNECTION_T* c) { return cache_stale_allowed(c) ? Verdict::stored : Verdict::proceed; });
  pipeline_add(
      Phase::cache_validation, kCache, "validation",
      +[](CONNECTION_T* c) { return exchange_verdict(cache_validation(c)); });
  pipeline_add(
      Phase::cache_hit, kCache, "hit prepare", +[](CONNECTION_T* c) {
        cache_hit_prepare(c);
        return Verdict::proceed;
      });
  pipeline_add(
      Phase::cache_response, kCache, "store response", +[](CONNECTION_T* c) {
        cache_response(c);
        return Verdict::proceed;
      });
  pipeline_add(
      Phase::url_command_page, kCache, "cache page", +[](CONNECTION_T* c, const char* command) {
        return cache_page(c, command) ? Verdict::answered : Verdict::proceed;
      });
  pipeline_add(
      Phase::buffer_wait, kCache, "download status", +[](CONNECTION_T* c) {
        cache_buffer_wait(c);
        return Verdict::proceed;
      });
}

}  // namespace

void cache_install() {
  static bool installed = false;
  // The static flag makes a second call do nothing; it is not locked.
  if (installed) return;
  installed = true;
  section_register("cache", [] { cache_section = new CacheSection(); });
  request_phases_add();
  cached_head_text.add(cache_stored_head_text);
  cached_body_add.add(cache_body_add);
  cached_body_send.add(cache_body_send);
  cached_body_read.add(cache_body_read);
  cache_object_release.add(cache_release);
  cached_copy_scanned.add(cache_copy_scanned);
  cached_copy_mark_scanned.add(cache_copy_mark_scanned);
  cache_object_waiters.add(cache_waiters);
  // Until the section is loaded cache_section is null, so these hooks report no stored key and
  // port 0.
  cache_key_stored.add(+[](const std::string& key) {
    return cache_section != nullptr && cache_section->exists(key);
  });
  cache_icp_port.add(+[] { return cache_section != nullptr ? cache_section->icpport_get() : 0; });
  // At the orderly stop a loaded section shuts down gracefully.
  signals_on_stop(StopStep::cache, [] {
    if (cache_section != nullptr) cache_section->graceful_exit();
  });
}

void cache_start() {
  thread_create_internal(unlink_thread, nullptr);
}
