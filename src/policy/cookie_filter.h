// Cookie filter: the `cookies-filtering` section, whose allow and deny rules remove Set-Cookie
// lines of responses ("incoming") and Cookie lines of requests ("outgoing") by direction,
// profiles and, for incoming cookies, domain, path and expiry date; the parsed form of one cookie
// header value with its normalised rebuild; and the "cookies" diagnostic page. The section's
// read/write lock guards its global fields and items; the rules are published whole (Published)
// and the header writer reads them without holding the lock. A CookieHeader belongs to the thread
// that parsed it.
#pragma once

#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regexp.h"
#include "base/time_window.h"
#include "config/section.h"
#include "config/values.h"
#include "http/sides.h"

struct CONNECTION_T;

// The cookies a rule is about, in the order the configuration lists them. A Set-Cookie line of
// a response is incoming (on its way to the client), a Cookie line of a request outgoing.
enum class CookieDirection { incoming, outgoing, both };

// ------------------------------------------------------------ cookie dates --

// Reads an expiry written as "Wdy, DD-Mon-YYYY HH:MM:SS GMT", "Wdy, DD-Mon-YY HH:MM:SS GMT" or
// "Wdy, DD Mon YYYY HH:MM:SS GMT" (names in English whatever the process locale, any case, full
// names accepted too; blanks around the text ignored) into a broken-down GMT time. A two-digit
// year 69-99 is 1969-1999 and 00-68 is 2000-2068. The date must exist (no 31 February); the
// weekday written is not trusted but worked out from the date. False when nothing fits.
bool cookie_date_parse(std::string_view text, tm* out);
// "Wdy, DD-Mon-YYYY HH:MM:SS GMT" with English names and the year always in four digits, so
// that what is written reads back as the same date.
std::string cookie_date_format(const tm& t);
// The broken-down GMT time of a point in time, computed without the process's time zone.
tm cookie_time_gmt(time_t t);

// ------------------------------------------------------------ one cookie line --

// One parsed Cookie or Set-Cookie value. The value is split at every ";", double quotes
// included, as browsers split it: a quoted value holding ";" is cut there, so the filter sees
// the pairs the browser will store. Attributes without a value ("Secure", "HttpOnly") are kept
// as flags and written back, since dropping them would take a cookie's protection away.
class CookieHeader {
 public:
  bool has_expires = false;  // an expires attribute was parsed
  int version = 0;           // version or $version; 0 when absent
  std::string domain;        // domain or $domain
  std::string path;          // path or $path
  // The parsed expiry in GMT. A cookie without a (parsable) expiry counts as expiring at the
  // earliest date the proxy's clock can name, Thursday 1 January 1970 00:00:00 GMT: it is not
  // kept past the session, and time windows on later years leave it alone.
  tm expires = cookie_time_gmt(0);
  // Every other attribute with a value, in order; a Set-Cookie's own name=value comes first.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Attributes without a value, in order, as written.
  std::vector<std::string> flags;

  CookieHeader() = default;
  explicit CookieHeader(const std::string& value) { Parse(value); }

  // Replaces the record by what `value` holds. An empty value holds nothing; a piece with "="
  // but nothing after it is dropped; an expiry that does not parse is logged and kept as a pair.
  void Parse(const std::string& value);
  // Pairs joined by "; ", then domain, path, expires and version (names in lower case) when
  // set, then the flags. Empty when there are no pairs.
  std::string Build() const;
};

// --------------------------------------------------------------------- rules --

// One rule of the allow or deny list.
class Cookie {
 public:
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string domain;
  std::string path;
  CookieDirection direction = CookieDirection::both;
  bool recurring = false;
  unique_regex domain_re;  // null: no condition on the domain
  unique_regex path_re;
  // The expiry window: the year as years since 1900, the other components as the option
  // positions of the time fields (month 0-11, day 1-31, weekday 0-6 from Sunday, hour, minute).
  tm_partial start;
  tm_partial end;

  explicit Cookie(const FieldVector& fields);

  // The conditions after `enabled` and the selectors. Outgoing cookies are chosen by direction
  // alone; an incoming one also by its expiry, domain and path. `host` and `request_path` stand
  // in for a missing domain or path attribute, as the browser takes them.
  bool conditions_match(Side side, const CookieHeader& cookie, const std::string& host,
                        const std::string& request_path) const;
};

class CookieSection : public Section {
 public:
  CookieSection();
  void update() override REQUIRES(this);
  std::string item_refusal(const Subsection& sub, const FieldVector& fields) const override;

  // True when the cookie may pass: the bypass letter c or a disabled section pass everything,
  // otherwise the allow and deny lists in the section's order decide. `connection` may be null
  // (then no selector applies and the cookie has no request to stand in for its domain).
  bool check(Side side, const CONNECTION_T* connection, const CookieHeader& cookie);

  // What a check reads of the section, published whole.
  struct Rules {
    bool enabled = false;
    bool allow_first = false;
    std::list<Cookie> allow;
    std::list<Cookie> deny;
  };

 private:
  Published<Rules> rules_;
};

extern CookieSection* cookie_section;

// The header writer's question for one Cookie (of a request) or Set-Cookie (of a response) line:
// 0 drop it, 1 send it as received, 2 send `*rebuilt` instead. A let-through Set-Cookie with
// pairs is rebuilt; a Cookie line is sent as received, since the names a client's cookies may
// have (path, domain, version) would otherwise be read as attributes and changed.
int cookie_filter_line(CONNECTION_T* connection, Side side, const std::string& value,
                       std::string* rebuilt);

// The page of the URL command "cookies", once the response head has arrived: every cookie the
// request sent and the response set, pair by pair. Returns 1 when sent.
int interface_cookies_show(CONNECTION_T* connection);
