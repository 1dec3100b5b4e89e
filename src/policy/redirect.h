// Redirect rules: the `redirect` section, whose rules match a request's URL (or the Location of
// a server's 301 or 302) and build a new URL from a replacement text; the client is then sent a
// 302 to it, or the request silently goes to the new URL, or the Location is rewritten. The
// first matching rule wins. The section's read/write lock guards its global fields and items;
// the rules are published whole (Published) and read by the request path without the lock.
//
// A result that gives no usable URL is never sent or fetched: it is logged and the request or
// response goes on unchanged, as if no rule had matched. A Location the proxy writes never holds
// a control byte or a blank: those are percent-encoded.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "base/regexp.h"
#include "config/section.h"
#include "config/values.h"
#include "http/sides.h"

struct CONNECTION_T;

// Bits of a rule's `encoding`.
enum : unsigned {
  REDIRECT_ENCODE_PATH = 0x1,     // URL-encode the path of the result
  REDIRECT_DECODE_SUBJECT = 0x2,  // URL-decode the subject before matching
  REDIRECT_DECODE_PATH = 0x4,     // URL-decode the path of the result (without bit 1 only)
};

// Values of a rule's `applies`.
enum : int {
  REDIRECT_APPLIES_LOCATION = 0,  // Location headers of 301 and 302 responses
  REDIRECT_APPLIES_REQUEST = 1,
  REDIRECT_APPLIES_BOTH = 2,
};

// One rule, built from one item of the `redirect` subsection.
class Redirect {
 public:
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string from;
  std::string to;
  int port = -1;  // -1 keeps the request's port
  bool send_redirect = false;
  unsigned encoding = 0;  // REDIRECT_* bits
  int applies = REDIRECT_APPLIES_REQUEST;
  unique_regex_sub from_re;  // null: the rule never matches

  explicit Redirect(const FieldVector& fields);

  // Whether the rule is tried for a request (response false) or a Location (response true).
  bool applies_to(Side side) const;
};

// Where a result sends a request: each part empty (port -1) when the result does not name it.
struct RedirectTarget {
  std::string protocol;  // lower case
  std::string host;      // lower case, checked as a host name
  int port = -1;
  std::string path;  // from "/", control bytes and blanks percent-encoded, cut at "#", canonical
};

// Reads a result as "scheme://host[:port][/path]", "/path" or "host[:port][/path]". False for an
// empty or over-long text, a scheme or host that is not one, credentials in front of the host,
// a port outside 1-65535, or a path that hides a dot segment behind an encoded slash.
bool redirect_target_parse(std::string_view result, RedirectTarget* target);
// The result with its path URL-encoded or URL-decoded as the rule's `encoding` asks. The path
// starts at the first "/" after "scheme://", else at the first "/".
std::string redirect_path_code(const std::string& result, unsigned encoding);
// A Location fit to be written into a head: control bytes, blanks and DEL percent-encoded.
std::string redirect_location_safe(std::string_view location);
// Whether a Location can be sent: not empty, not over-long, and a "scheme://" one must parse.
bool redirect_location_usable(std::string_view location);

class RedirectSection : public Section {
 public:
  // What a request reads of the section, published whole.
  struct Rules {
    bool enabled = false;
    std::list<Redirect> redirects;
  };

  RedirectSection();
  void update() override REQUIRES(this);
  // Refuses a rule whose `from` does not compile or captures more groups than a match holds,
  // whose `to` is empty, refers to a group `from` lacks, or (written without variables and
  // groups) cannot give a URL for what the rule is used for, and a `port` that is no port.
  std::string item_refusal(const Subsection& sub, const FieldVector& fields) const override;

  // Applies the first matching rule to the request, or to the Location of the response.
  // Returns 1 when the client has been answered with a 302 and the
  // request is over, else 0.
  int redirect_do(CONNECTION_T* connection, Side side);

 private:
  Published<Rules> rules_;
};

extern RedirectSection* redirect_section;
