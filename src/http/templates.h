// Templates: the built-in pages, images and scripts, the pages configured in the "templates"
// section (selected by name and by the request's profiles), filling them from a connection's
// variables and answering a client with one; also reason phrases and the template of an
// upstream connection error. The section's read/write lock guards its global fields, its items
// and the list of Template records; the built-in table is constant.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"

struct CONNECTION_T;
class Filebuf;

// The reserved host name of the proxy's own web interface. Built-in pages point their base
// link at it, so that their images and style sheet are fetched from the proxy itself.
inline constexpr char INTERFACE_HOSTNAME[] = "quorvelin.invalid";

// One configured template, built from one item of the section.
class Template {
 public:
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string name;   // requested by this name, compared without case
  std::string file;   // absolute, or relative to the section's template directory
  std::string mime;   // empty: text/plain
  int code = -1;      // status sent with it; -1: the caller's
  bool skip = false;  // the template yields nothing
  bool parse = false;
  bool usable = true;  // false when its file could not be read as the section loaded

  explicit Template(const FieldVector& fields);
};

// One compiled-in template. `size` -1 means the body is text and its length is the text's.
struct BuiltinTemplate {
  std::string name;
  std::string mime;
  std::string body;
  int size;
  bool parse;

  std::string_view bytes() const {
    return size < 0 ? std::string_view(body) : std::string_view(body.data(), size);
  }
};

// The built-in set, in its fixed order.
const std::vector<BuiltinTemplate>& builtin_templates();
// The built-in template of that name (compared without case), or null.
const BuiltinTemplate* builtin_template_find(std::string_view name);

// Whether a MIME type is HTML (its part before any ';' is text/html, in any case).
bool template_mime_is_html(std::string_view mime);

// Replaces "@name@" in the buffer by the variable's value and "@@" by "@". In a buffer whose
// type is HTML every value is HTML-escaped first, so that request data (a URL, a header) can
// never add markup or script to a page; any other type gets the values as they stand. Names
// not in the map are added to it with an empty value and insert nothing.
void template_variables_parse(std::map<std::string, std::string>& variables, Filebuf* buffer);

class TemplateSection : public Section {
 public:
  TemplateSection();
  void update() override REQUIRES(this);

  // The named template's body with its MIME type in the buffer's `type` and its variables
  // filled from the connection (which may be null: then no selector applies and every
  // variable is empty). Built-in templates win over configured ones of the same name. For a
  // configured template `*code` receives its status when it has one; otherwise `*code` is
  // left alone. Null when there is no such template or it is skipped.
  std::unique_ptr<Filebuf> get(CONNECTION_T* connection, const char* name, int* code);
  // Appends the named template's body to `buffer`; false when there is none.
  bool insert(CONNECTION_T* connection, Filebuf* buffer, const char* name);
  // Answers the client with the named template: the template's own status when it has one,
  // else `status`; the access-log record gets the status and the page bytes sent. Returns the
  // status sent, 0 when nothing was sent (client gone or failed, a CONNECT request, or no
  // such template).
  int send(const char* name, CONNECTION_T* connection, int status);

  std::string directory_get();

 private:
  // The file a configured template's body is read from: relative names are taken from the
  // template directory, a relative directory from the configuration file's.
  std::string file_path(const Template& t) const;

  const std::string* directory_;
  std::vector<Template> templates_;
  // Names of the templates that can be chosen, so that asking for one nobody configured (a
  // status page for every response) takes no lock.
  Published<std::vector<std::string>> names_;
};

extern TemplateSection* template_section;

// Answers the client with the named template as TemplateSection::send does; 0 also when no
// templates section is configured.
int template_send(CONNECTION_T* connection, const char* name, int status);

// Before a page, a request body the client is still sending is read and dropped through
// the request_body_discard stage (the HTTP transfer code), so that the connection stays usable;
// without it, a connection whose request body is unread is closed after the page, since the
// body would otherwise be taken for the next request.

// Template answering an upstream connection error: -4 "badauth", -3 "nodns", -2 and
// NET_CONNECT_TIMEOUT "noconnect", anything else "unknown".
const char* error_to_template(int error);
