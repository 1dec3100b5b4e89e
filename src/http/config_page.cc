/*
 * Renders the config page by passing its buffer and parameters to the section editor, ignoring the
 * connection.
 */
#include "http/config_page.h"

#include "config/section_editor.h"

void interface_page_config(Filebuf* page, CGIMap& parameters, CONNECTION_T*) {
  section_editor_page(page, parameters);
}
