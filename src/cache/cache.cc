#include "cache/cache.h"

#include "cache/cache_section.h"
#include "cache/exchange.h"
#include "config/xml.h"
#include "core/signals.h"
#include "core/stages.h"
#include "core/threads.h"
#include "http/transfer.h"

void cache_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  section_register("cache", [] { cache_section = new CacheSection(); });
  stage_add<Stage::cache_lookup>(cache_lookup);
  stage_add<Stage::cache_stale_allowed>(cache_stale_allowed);
  stage_add<Stage::cache_stored_head>(cache_stored_head_text);
  stage_add<Stage::cache_validation>(cache_validation);
  stage_add<Stage::cache_hit_prepare>(cache_hit_prepare);
  stage_add<Stage::cache_response>(cache_response);
  stage_add<Stage::cache_add>(cache_body_add);
  stage_add<Stage::cache_body_send>(cache_body_send);
  stage_add<Stage::cache_body_read>(cache_body_read);
  stage_add<Stage::cache_buffer_wait>(cache_buffer_wait);
  stage_add<Stage::cache_release>(cache_release);
  transfer_set_cache_waiters(cache_waiters);
  signals_on_stop(StopStep::cache, [] {
    if (cache_section != nullptr) cache_section->graceful_exit();
  });
}

void cache_start() {
  thread_create_internal(unlink_thread, nullptr);
}
