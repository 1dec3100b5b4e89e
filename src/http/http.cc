#include "http/http.h"

#include "config/general.h"
#include "config/section.h"
#include "config/xml.h"
#include "core/threads.h"
#include "http/config_page.h"
#include "http/fetch_client.h"
#include "http/header.h"
#include "http/interface_pages.h"
#include "http/request.h"
#include "http/templates.h"

namespace {

// Heads larger than the configured bound are refused rather than buffered without end.
void head_bound_apply() {
  if (general_section != nullptr) header_set_max_size(general_section->max_head_size_get());
}

}  // namespace

void http_install() {
  section_register("templates", [] { template_section = new TemplateSection(); });
  section_applied_subscribe("general", head_bound_apply);
  worker_loop.add(process_entry);
  config_fetch.add(http_fetch_text);
  interface_page_add({.name = "/config",
                      .label = "Configuration",
                      .handler = interface_page_config,
                      .row = MenuRow::settings,
                      .subsystem = "http"});
}
