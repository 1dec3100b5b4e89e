/*
 * Registers the web subsystem once at start-up: it makes the login key, puts the interface
 * dispatcher into the pipeline's interface phase, and adds the status, save and load pages.
 */
#include "web/web.h"

#include "http/interface_pages.h"
#include "http/pipeline.h"
#include "web/interface.h"
#include "web/load_save.h"
#include "web/login.h"
#include "web/status_pages.h"

void web_install() {
  // A repeat call returns here, so nothing is registered twice.
  static bool installed = false;
  if (installed) return;
  installed = true;
  login_key_init();
  pipeline_add(Phase::interface, "web", "interface_handle_request", interface_phase);
  status_pages_add();
  interface_page_add({.name = "/save",
                      .label = "Save settings",
                      .handler = interface_page_save,
                      .row = MenuRow::settings,
                      .subsystem = "web"});
  interface_page_add({.name = "/load",
                      .label = "Load settings",
                      .handler = interface_page_load,
                      .row = MenuRow::settings,
                      .subsystem = "web"});
}
