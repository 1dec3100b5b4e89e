// The page /config of the web interface: the section editor (config/section_editor.h), added to
// the page table by http_install. No state of its own.
#pragma once

#include "base/cgimap.h"

struct CONNECTION_T;
class Filebuf;

void interface_page_config(Filebuf* page, CGIMap& parameters, CONNECTION_T* connection);
