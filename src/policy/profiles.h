// Profiles: the `profiles` section, whose rules add and remove the names a request carries by
// request, response, user, time and URL commands, and the page that shows a request's names.
// (The selector test `profile_find` that every rule applies lives with the lists, in
// config/values.h.) The section's read/write lock guards its items; the Profile records are
// published whole (Published) and read by the request path without the lock; a connection's
// lists belong to its worker thread alone. The rules read the request's
// URL commands through the url_command_names stage.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "base/regexp.h"
#include "base/time_window.h"
#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;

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
  void update() override REQUIRES(this);
  std::string item_refusal(const Subsection& sub, const FieldVector& fields) const override;

  // Applies every rule, in order, to the connection's profile list at the current local time,
  // rebuilds the log's profiles text and refreshes the per-profile general settings. Returns
  // what that refresh returns (the connect time-out), which callers may ignore.
  int profiles_update(CONNECTION_T* connection);
  // The same at the given local time.
  int profiles_update_at(CONNECTION_T* connection, const tm& now);

 private:
  // The rules, read by the request path without the lock.
  Published<std::list<Profile>> records_;
};

extern ProfileSection* profile_section;

// The diagnostic page of the URL commands "profiles" and "mimeprofiles": the request's
// profiles and the user's directory groups, sent to the client. Returns 1 when sent.
int show_profiles(CONNECTION_T* connection);
