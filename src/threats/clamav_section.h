// The antivirus section `clamav`: where clamd listens, how long a scan may take, whether a
// response that cannot be scanned is refused (the default) or delivered, and the rules that
// choose by groups and profiles which responses are scanned. Its handlers ask for those bodies
// to be held whole, scan them through clamd and answer with the block page on a finding.
// The section's read/write lock guards its items; the settings and rules are published whole
// (Published) on every update and read by the request path without the lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/section.h"
#include "config/values.h"
#include "threats/clamav_scan.h"

struct CONNECTION_T;
class Filebuf;

// One rule, built from one item of the section's `rule` subsection.
struct ClamavRule {
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string template_name;  // empty: the section's
};

struct ClamavSettings {
  bool enabled = false;
  std::string host;
  int port = 0;
  std::string template_name;  // empty: "virus"
  bool fail_open = false;
  int timeout = CLAMD_TIMEOUT_DEFAULT;  // seconds for one scan, connect to verdict
  std::vector<ClamavRule> rules;
};

// What scanning one response takes, as the rule that applies gives it.
struct ScanPlan {
  ClamdEndpoint endpoint;
  std::string template_name;  // the block page, already chosen
  bool fail_open = false;
  int timeout = CLAMD_TIMEOUT_DEFAULT;
};

class ClamavSection : public Section {
 public:
  ClamavSection();
  void update() override REQUIRES(this);

  // The scan the response gets: none when the section is off, the client's bypass skips
  // antivirus checks, the request is for the web interface, or no enabled rule selects it.
  std::optional<ScanPlan> find(CONNECTION_T* connection);

 private:
  Published<ClamavSettings> records_;
};

extern ClamavSection* clamav_section;

// Buffering decision: whether a rule applies (the body must then be held whole), unless the
// response is a stored copy the cache marked as scanned clean when it was stored.
bool clamav_check_match(CONNECTION_T* connection);
// Whether a body too large to hold may not pass unscanned: a rule applies and the section
// fails closed. With fail_open the body passes, and the log says it was not scanned.
bool clamav_unread_refused(CONNECTION_T* connection);
// Scans the held body. True when the response was refused: the block page on a finding, or
// the "uncheckable" page when the scan could not run and the section does not fail open. A
// clean body being stored in the cache gets its copy marked as scanned.
bool clamav_check_and_block(CONNECTION_T* connection, Filebuf* body);
