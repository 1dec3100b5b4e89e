// Profiles: the names a request carries, the selector test every policy rule applies to them
// (`profile_find`), and the `profiles` section whose rules add and remove names by request,
// response, user, time and URL commands. The section's read/write lock guards its items and
// the list of Profile records; a connection's lists belong to its worker thread alone; the
// URL-command hooks are set at start-up, before any worker, and only read afterwards.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "base/misc.h"
#include "base/regexp.h"
#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;

// Whether a rule's selector `want` accepts a connection's list `have`. An empty selector
// accepts everything; otherwise an empty list is refused. The first selector entry whose name
// (without one leading "!") is in `have` decides: 0 when negated, 1 otherwise. When no entry's
// name is present, 1 if the selector holds a negated entry, else 0. Names compare exactly.
int profile_find(const StringList& have, const StringList& want);

// Appends `name` unless it is already there (or empty: a blank name would only show up as a
// stray comma in the log); logs "Added Profile: ..." when `log` is set. True when appended.
bool profile_add(StringList& list, const std::string& name, bool log);
// Removes every occurrence of `name`; logs "Removed Profile: ..." when `log` is set, present
// or not, so that the log shows what each rule asked for.
void profile_remove(StringList& list, const std::string& name, bool log);
// The names joined by ",", at most 2045 characters: the access log's profiles text.
std::string profiles_log_text(const StringList& list);

// Where the profile rules read the request's URL commands. The URL-command unit installs these
// at start-up; while they are null a request carries no commands.
struct URL_COMMAND_HOOKS {
  // Names of the request's commands, in the order written.
  StringList (*names)(const CONNECTION_T* connection) = nullptr;
  // Whether the request carries the command `name` (compared without case); `*options`
  // receives its options text, null when the command had no brackets.
  bool (*find)(const CONNECTION_T* connection, const char* name, const char** options) = nullptr;
};
extern URL_COMMAND_HOOKS url_command_hooks;

// One profile rule, built from one item of the section's `profile` subsection.
class Profile {
 public:
  bool enabled = false;
  std::string comment;
  bool log = false;
  StringList groups;
  StringList profiles;
  std::string protocol;
  std::string host;
  std::string file;
  std::string mime;
  PortRangeList ports;
  StringList url_commands;
  std::string proxy_host;
  std::string request_header;
  std::string response_header;
  bool recurring = false;
  StringList add_profiles;
  StringList remove_profiles;

  // Compiled conditions; null means the condition is absent.
  unique_regex protocol_re;
  unique_regex host_re;
  unique_regex file_re;
  unique_regex mime_re;
  unique_regex proxy_host_re;
  unique_regex request_header_re;
  unique_regex response_header_re;
  // Bounds of the time window: the option positions of the active time fields.
  tm_partial start;
  tm_partial end;

  explicit Profile(const FieldVector& fields);

  // Every condition but `enabled` and the two selectors, in their fixed order, against the
  // request and response heads of the connection, the local time `now` and the proxy's host
  // name.
  bool conditions_match(const CONNECTION_T* connection, const tm& now,
                        const std::string& proxy_hostname) const;
  bool time_matches(const tm& now) const;
};

class ProfileSection : public Section {
 public:
  ProfileSection();
  void update() override;

  // Applies every rule, in order, to the connection's profile list at the current local time,
  // rebuilds the log's profiles text and refreshes the per-profile general settings. Returns
  // what that refresh returns (the connect time-out), which callers may ignore.
  int profiles_update(CONNECTION_T* connection);
  // The same at the given local time.
  int profiles_update_at(CONNECTION_T* connection, const tm& now);

 private:
  std::list<Profile> records_;
};

extern ProfileSection* profile_section;

// The diagnostic page of the URL commands "profiles" and "mimeprofiles": the request's
// profiles and the user's directory groups, sent to the client. Returns 1 when sent.
int show_profiles(CONNECTION_T* connection);
