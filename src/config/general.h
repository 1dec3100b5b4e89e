// The `general` section (process-wide values and the rules that give
// connections their time-outs, buffer limits, CONNECT ports, compression and
// forwarding headers) and the `ftp` section (FTP gateway settings). Units
// that act on these values (TLS, the head bound) subscribe to the section's
// "applied" notification; the section pushes into nobody. Each
// section's read/write lock guards its fields and items; every getter takes
// the read lock itself. General's rules are published whole (Published): the
// per-request getters read the thread's kept set without the lock.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "config/section.h"

// One general rule, built from one item of the section's first subsection.
class General {
 public:
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  int ctimeout = 0;
  int timeout = 0;
  int keeptimeout = 0;
  // The largest response body held for the body checks; a larger one, as it arrives or once
  // decoded, passes unchecked (so an administrator who wants it checked raises the limit).
  uint32_t maxdbuffer = 0;
  uint32_t maxubuffer = 0;
  int bufferwait = 0;
  PortRangeList cportrange;
  std::string encodemime;
  unique_regex encodemime_re;  // null when empty or not compilable
  int compressout = 0;
  int compressin = 0;
  int xforwardedfor = 0;
  int via = 0;

  explicit General(const FieldVector& fields);
  General(const General&) = delete;
  General& operator=(const General&) = delete;
};

// The values one request gets from the applicable rule, or the defaults
// when no rule applies.
struct GeneralProperties {
  int ctimeout = 60;
  int timeout = 60;
  int keeptimeout = 60;
  uint32_t maxdbuffer = 0;
  uint32_t maxubuffer = 0;
  int bufferwait = 0;
  int compressout = 0;
  int compressin = 0;
  int xforwardedfor = 0;
  int via = 0;
};

class GeneralSection : public Section {
 public:
  GeneralSection();
  void update() override REQUIRES(this);

  // Values of the applicable rule, or the defaults of GeneralProperties.
  GeneralProperties properties_get(Selectors request);
  int timeout_get(Selectors request);
  int keeptimeout_get(Selectors request);
  int ctimeout_get(Selectors request);
  uint32_t maxdbuffer_get(Selectors request);
  uint32_t maxubuffer_get(Selectors request);
  int bufferwait_get(Selectors request);
  int compressout_get(Selectors request);
  int compressin_get(Selectors request);
  int xforwardedfor_get(Selectors request);
  int via_get(Selectors request);
  // True when no rule applies, else whether the rule's CONNECT ports allow
  // `port` (an empty list allows every port).
  bool cportrange_check(Selectors request, int port);
  // Whether the applicable rule's MIME pattern matches `mime`; false when no
  // rule applies or it has no usable pattern.
  bool encodemime_check(Selectors request, const char* mime);

  // Global values. A linelength of 0 or less means long texts are never
  // broken.
  int linelength_get();
  int poolsize_get();
  int pooltimeout_get();
  // The host name by which the proxy knows itself (used when none was given
  // on the command line).
  std::string proxy_hostname_get();
  // Downstream proxies whose X-Forwarded-For header is believed. A copy; an
  // empty list means none is (unlike most range lists, where empty matches
  // everything).
  IpRangeList trusted_proxies_get();
  // Upstream TLS: an extra CA file (empty: the system store alone) and the
  // hosts whose certificates are not verified. Read by the TLS unit whenever
  // the section is applied.
  std::string tls_ca_file_get();
  StringList tls_noverify_hosts_get();
  // The bound of a whole HTTP head, in bytes, as configured.
  unsigned max_head_size_get();

 private:
  // Point into the global fields, which are built once and never moved; what they point at
  // is rewritten by every load.
  const std::string* proxy_hostname_ PT_GUARDED_BY(this);
  const int* linelength_ PT_GUARDED_BY(this);
  const int* poolsize_ PT_GUARDED_BY(this);
  const int* pooltimeout_ PT_GUARDED_BY(this);
  const IpRangeList* trusted_proxies_ PT_GUARDED_BY(this);
  // The rules, read by the request path without the lock.
  Published<std::list<General>> records_;
  // The global values the request path reads, likewise.
  struct PoolValues {
    int linelength = 0;
    int poolsize = 0;
    int pooltimeout = 0;
  };
  Published<PoolValues> pool_values_;
  void pool_values_publish() REQUIRES(this);

  // The first enabled rule whose groups and profiles selectors accept the
  // request's lists; null when none. Valid until this thread reads the rules again.
  const General* find(Selectors request);
};

class FtpSection : public Section {
 public:
  FtpSection();
  void update() override REQUIRES(this) {}

  int passive_get();
  int timeout_get();
  // 0 ascending, 1 descending.
  int sortorder_get();
  // 0 none (unsorted), 1 name, 2 size, 3 date.
  int sortfield_get();
  // Copies of the user name and password used for URLs that carry none.
  void credentials_get(std::string* username, std::string* password);

 private:
  // Into the global fields, like GeneralSection's.
  const int* passive_ PT_GUARDED_BY(this);
  const int* timeout_ PT_GUARDED_BY(this);
  const std::string* username_ PT_GUARDED_BY(this);
  const std::string* password_ PT_GUARDED_BY(this);
  const int* sortorder_ PT_GUARDED_BY(this);
  const int* sortfield_ PT_GUARDED_BY(this);
};

extern GeneralSection* general_section;

// The line length the HTML escaping of long texts breaks at, read on every call so that a
// later load takes effect at once; 0 without the section.
int html_linelength();
extern FtpSection* ftp_section;

// The proxy's own host name: the one given on the command line, else the
// general section's setting (empty when neither is there).
std::string proxy_hostname();
