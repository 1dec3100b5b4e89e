// MIME filter: the "mime-filtering" section, whose allow and deny rules block responses by
// their Content-Type (as sent and as a browser reads it), optionally only for some hosts and
// paths; its check when the response head has arrived (Stage::mime_check) and the page of the
// URL command "mime". The section's read/write lock guards its global fields and items; the
// rule records are published whole with the global values they were built with (Published)
// and read without the lock.
#pragma once

#include <list>
#include <string>

#include "base/regexp.h"
#include "config/section.h"
#include "config/values.h"
#include "policy/url_filter.h"

struct CONNECTION_T;

class Mime {
 public:
  bool enabled = true;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string host;
  std::string file;
  std::string mime;
  std::string template_name;
  unique_regex host_re;  // null: no condition on the request's host
  unique_regex file_re;  // null: no condition on the request's path
  unique_regex mime_re;  // null: no condition on the Content-Type
  bool allows = false;   // a rule of the allow list: its `mime` must hold for every reading
  RuleView view;         // empty for the default record

  // The default record: enabled, every condition empty.
  Mime() = default;
  explicit Mime(const FieldVector& fields);
};

// Everything a check reads, published together.
struct MimeRules {
  bool enabled = false;
  bool allow_first = false;
  std::string template_name;
  std::list<Mime> allow;
  std::list<Mime> deny;
};

class MimeSection : public Section {
 public:
  MimeSection();
  void update() override REQUIRES(this);
  // A rule whose host, file or MIME pattern does not compile is refused at load and in the
  // editor, rather than run without that condition.
  std::string item_refusal(const Subsection& sub, const FieldVector& fields) const override;

  // The record that blocks the response (a deny rule, or the default record), or null when it
  // passes. Valid until this thread checks again; the caller holds no lock of the section.
  const Mime* check(CONNECTION_T* connection);
  // True when the response was blocked and the block page sent in its place (the refusal is
  // then in the access-log record); false when it passes.
  bool refuse_if_blocked(CONNECTION_T* connection);
  // The page of the URL command "mime": the rule that would block the response. 1 when sent.
  int check_show(CONNECTION_T* connection);

 private:
  Published<MimeRules> rules_;
  const Mime default_;
};

extern MimeSection* mime_section;

// The MIME check of the response pipeline: 1 when the response was blocked, else 0.
int mime_check(CONNECTION_T* connection);
// The diagnostic page of the URL command "mime"; false for any other command.
bool mime_page(CONNECTION_T* connection, const char* command);
