// The two XML files: reading the section-definition document `sectionxml`
// (section.h; read once at start-up, read-only afterwards) and the configuration document
// `document`, guarded by `documentlock`. documentlock is always taken before
// any section lock, never while one is held.
// Extension points: startup_configure once the sections are loaded; URL loading waits for the
// fetch client at config_fetch; sections register with section_register.
#pragma once

#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>

#include "config/section.h"
#include "core/extension_point.h"

extern std::unique_ptr<pugi::xml_document> document;
extern std::mutex documentlock;

// Reads the section-definition file into `sectionxml`. On failure returns 0
// and sets `error` to the reader's description with the file and line.
int sectionxml_load(const std::string& path, std::string* error);

// True when `name` has a colon with text on both sides (a URL, not a path).
bool config_is_url(const std::string& name);

// A path named in the configuration: an absolute one as it stands, a relative one taken from
// the directory of the configuration file (`options().config_file`), so that a configuration and
// the files it names can be kept and moved together. Unchanged when the configuration came from a
// URL or its name has no directory part.
std::string config_relative_path(const std::string& path);

// Loads a configuration file or URL into every section: mode 0 appends the
// items, any other mode replaces them. Returns 1 on success, 0 on failure
// with `error` (when given) saying why; failures are also logged.
// Every value is converted on copies before anything changes, so a document
// with a bad value is refused whole and the running configuration stays as
// it was; with `at_startup` a bad value stops the process instead.
int config_load(int mode, const std::string& name, std::string* error = nullptr,
                bool at_startup = false);
int config_url_load(const std::string& url, int mode, std::string* error = nullptr,
                    bool at_startup = false);

// A URL is fetched here, where the HTTP fetch client plugs in: the HTTP status, <= 0 on
// failure. Until it does, a URL cannot be loaded.
extern ExtensionPoint<int(const std::string& url, std::string* body)> config_fetch;
// Sections act on their loaded values once at start-up, before any listener opens.
extern ExtensionPoint<void()> startup_configure;

// Writes every section into the held document (caller holds documentlock).
void config_xml_build();
// Rebuilds the held document and writes it to `path` through a temporary
// file in the same directory, synced and renamed over the old one: a failed
// save reports false and leaves the old file whole.
bool config_save(const std::string& path);

// Sections register themselves with the loader: each subsystem's install
// function names its sections here at start-up, before sections_create, with
// a function that builds the section and stores it in its global pointer.
// A name registered again is ignored. The loader itself knows no section.
void section_register(const std::string& name, void (*create)());
// Creates every registered section (once each, in registration order).
void sections_create();

// Start-up, first half: loads `sectionpath` (on failure logs "Error when
// parsing section.xml: %s" and "Please correct errors in section.xml: %s" and
// exits with status 1) and creates the sections.
void sections_startup(const std::string& sectionpath);
// Start-up, second half: loads `configpath` with mode 3 when it is not empty
// (a bad value stops the process naming section, element and field, any other
// failure is the fatal assertion of config_load), then runs the start-up
// hooks with two null arguments.
void config_startup_load(const std::string& configpath);
// Both halves in order, for callers with nothing to do in between.
void config_startup(const std::string& sectionpath, const std::string& configpath);
