// URL blacklist: the "urlblacklist" section, whose allow and deny rules name categories of the
// on-disk category database (threats/category_database.h), and its request check (the
// pipeline's request_checks phase) that refuses requests to hosts and paths a denied category
// lists. The section's read/write lock guards its global fields, its items and the database
// pointer; the rules are published whole with the database they were resolved against
// (Published) and read by the request path without the lock.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "config/section.h"
#include "config/values.h"
#include "threats/category_database.h"

struct CONNECTION_T;
class Filebuf;

class UrlblRule {
 public:
  bool enabled = true;
  std::string comment;
  StringList groups;
  StringList profiles;
  StringList categories;
  std::string template_name;
  // The listed categories the database has, by number (ascending: name order). A name the
  // database lacks is left out: a rule naming only such categories never matches.
  std::vector<CategoryId> ids;

  // The default record: enabled, everything empty.
  UrlblRule() = default;
  explicit UrlblRule(const FieldVector& fields);
};

// Everything a check reads, published together so that one request sees one configuration.
struct UrlblRules {
  bool enabled = false;
  bool allow_first = false;
  std::string directory;
  std::string template_name;
  std::list<UrlblRule> allow;
  std::list<UrlblRule> deny;
  std::shared_ptr<const CategoryDatabase> database = std::make_shared<const CategoryDatabase>();
};

// What a check decided: the blocking record (a deny rule or the default record; null when the
// request passes) and the category that decided (empty for the default record).
struct UrlblVerdict {
  const UrlblRule* rule = nullptr;
  std::string category;
};

class UrlblSection : public Section {
 public:
  UrlblSection();
  void update() override REQUIRES(this);

  // Reads the database named by `directory` and resolves the rules against it. Run once at
  // start-up, after the configuration: a changed `directory` takes effect at the next start.
  // A directory that cannot be read is a logged warning and leaves the database empty.
  CategoryLoadReport load();

  // The verdict on the request; every rule that matches on the way sets the template variable
  // CATEGORY, so a request let through by an allow rule shows that rule's category. The caller
  // holds no lock of the section; the rule stays valid until this thread checks again.
  UrlblVerdict check(CONNECTION_T* connection);
  // On a block: the log line, the block page (status 403) and the refusal in the access record
  // (filter "urlbl", reason the category). True when it blocked.
  bool check_and_block(CONNECTION_T* connection);

  // The rules and the database in force (for the search page).
  const UrlblRules& rules() { return rules_.current(*this); }

 private:
  Published<UrlblRules> rules_;
  std::shared_ptr<const CategoryDatabase> database_ GUARDED_BY(this) =
      std::make_shared<const CategoryDatabase>();
  const UrlblRule default_;
};

extern UrlblSection* urlbl_section;

// The request check: 0 for the web interface's own requests, else what check_and_block says
// (1: refused and answered).
int urlbl_reqcheck(CONNECTION_T* connection, Filebuf* unused);

// Registers the section, its request check and the database load at start-up;
// calling it again has no further effect.
void url_blacklist_install();
