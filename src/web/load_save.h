// The load and save pages of the web interface, and the rule for the file names they accept:
// a plain name in the configuration file's own directory, or (to load) a web URL. The loader
// guards the sections (documentlock and each section's lock); the pages hold no state.
#pragma once

#include <string>
#include <string_view>

#include "base/cgimap.h"

struct CONNECTION_T;
class Filebuf;

enum class ConfigTarget { load, save };

// The file the name stands for (in the directory of `config_file`), or the URL itself for a
// load; empty when the name is refused: empty, with "/" or "\", "." or "..", a control
// character, or a URL other than http:// or https:// (and any URL for a save).
std::string config_target_path(std::string_view name, std::string_view config_file,
                               ConfigTarget target);

void interface_page_load(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
void interface_page_save(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
