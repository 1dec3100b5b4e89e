// Access rules: who may use the proxy, with which rights, skipping which checks and starting
// with which profiles; the two-pass allow/deny evaluation other sections share; the client
// address every policy uses; the access stage of the request (processor stage 7) with its
// refusal page and challenge. The section's read/write lock guards its global fields, its items
// and the allow and deny lists of Access records.
// The rights and bypass bits it grants are the connection record's (http/connection.h).
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "config/section.h"
#include "core/extension_point.h"
#include "http/connection.h"
#include "http/request_head.h"
#include "policy/profiles.h"

struct CONNECTION_T;
class Filebuf;

// ------------------------------------------------------- client address --

// Sets the connection's user text to `name`, "@" and the client address (at most 511
// characters).
void access_user_set(CONNECTION_T* connection, const char* name);

// ------------------------------------------------ allow/deny evaluation --

// What one rule makes of a connection. `abandon` ends the current list walk without a match
// (for a condition that cannot be evaluated at all).
enum class RuleMatch { no, yes, abandon };

template <typename Rule>
struct AllowDenyResult {
  bool admit = false;
  const Rule* rule = nullptr;  // the deciding rule; null when none matched
};

// The evaluation shared by every section with allow and deny lists. allow_first: the allow list
// is walked first from the verdict "refuse", and a match there is checked against the deny
// list. Otherwise the deny list goes first from "admit", and a deny match can be overridden by
// the allow list. In each walk the first matching rule decides; the second walk happens only
// after a match in the first, and a match there replaces rule and verdict.
template <typename List, typename Matcher>
AllowDenyResult<typename List::value_type> allow_deny_evaluate(bool allow_first, const List& allow,
                                                               const List& deny,
                                                               Matcher&& matches) {
  using Rule = typename List::value_type;
  auto walk = [&matches](const List& rules) -> const Rule* {
    for (const Rule& rule : rules) {
      RuleMatch m = matches(rule);
      if (m == RuleMatch::yes) return &rule;
      if (m == RuleMatch::abandon) return nullptr;
    }
    return nullptr;
  };
  const List& first = allow_first ? allow : deny;
  const List& second = allow_first ? deny : allow;
  AllowDenyResult<Rule> result;
  result.admit = !allow_first;
  if (const Rule* hit = walk(first)) {
    result = {allow_first, hit};
    if (const Rule* over = walk(second)) result = {!allow_first, over};
  }
  return result;
}

// --------------------------------------------------------------- rules --

// One `interfaces` entry ("address:port", "*" for either part), parsed when the rule loads.
struct AccessEndpoint {
  std::optional<IpAddress> address;  // none: any address
  std::optional<int> port;           // none: any port

  // Whether the client connected to this endpoint; `interface` is the local address it reached.
  bool matches(const char* interface, int port) const;
};

// The endpoint an `interfaces` entry names; none when it is malformed (no port, a port that is
// not a number, an address that is neither "*" nor an IP address).
std::optional<AccessEndpoint> access_endpoint_parse(const std::string& entry);

class Access {
 public:
  bool enabled = true;
  std::string comment;
  bool log = false;
  StringList groups;
  StringList interfaces;
  std::vector<AccessEndpoint> endpoints;  // the well-formed `interfaces` entries
  IpRangeList addresses;
  bool authenticate = false;
  std::string user;
  std::string password;
  unsigned access = ACCESS_ALL_RIGHTS;
  unsigned bypass = 0;
  std::string interface_user;
  std::string interface_password;
  StringList add_profiles;
  unique_regex user_re;  // with `authenticate`: the user-name pattern; null when absent
  // The statistics set of the connections this rule admits; null when statistics are not kept.
  std::unique_ptr<Atom, AtomRelease> stats;

  // The record admitting a connection that no rule matched in the deny-first order: every
  // right, nothing skipped, no credentials.
  Access() = default;
  explicit Access(const FieldVector& fields);

  // Whether the rule needs credentials before it admits.
  bool credentials_required() const { return authenticate || (!user.empty() && !password.empty()); }
};

// Whether one `interfaces` entry names the endpoint the client connected to; a malformed entry
// names none.
bool access_interface_matches(const std::string& entry, const char* interface, int port);

// Makes the statistics set each rule record carries (one reference for the record); the
// statistics plug in here. Unfilled, rules carry none.
extern ExtensionPoint<Atom*()> access_rule_stats;

class AccessSection : public Section {
 public:
  AccessSection();
  void update() override REQUIRES(this);
  // Refuses a rule with a malformed `interfaces` entry: it could never match.
  std::string item_refusal(const Subsection& sub, const FieldVector& fields) const override;

  // The rule search; the caller holds the read lock. The matching record, the default record
  // (deny-first order, nothing matched), or null for "refuse".
  const Access* check(CONNECTION_T* connection, const char* user, const char* password);
  // Applies a record to the connection: credentials demand or the anonymous user text,
  // starting profiles, rights, bypass bits, web-interface credentials.
  void setup(CONNECTION_T* connection, const Access* rule);
  // The anonymous path: 1 when a rule admits (and was applied), 0 after recording the refusal.
  int check_and_setup(CONNECTION_T* connection);
  // The credentials path: the rule search with the pair, the proof the matched rule asks for
  // (password cache, then PAM for users the directory does not know, else the directory), and
  // the admission with the user text "user@client". 1 when the client has a rule (AUTH_REQUIRED
  // then says whether it still has to prove itself), 0 after recording a refusal.
  int check_and_setup(CONNECTION_T* connection, const char* user, const char* password);
  // Logs a PAM failure; a verdict on the credentials themselves is remembered as a refusal,
  // for a short while only when the name may be unknown rather than the password wrong.
  void display_pam_msg(int code, const char* user, const char* password);

  bool is_ntlm_enabled();
  bool allow_first_get();

 private:
  // One record against the connection and the (optional) credentials.
  RuleMatch matches(const Access& rule, const CONNECTION_T* connection, const ClientAddress& client,
                    const char* user, const char* password) const;

  // The proof an `authenticate` rule asks for; `directory_user`: the directory gave the user's
  // DN, so the directory verifies the password (PAM otherwise).
  bool credentials_verified(CONNECTION_T* connection, const char* user, const char* password,
                            bool directory_user);
  // Credentials no rule took: for proxy requests the anonymous rights; a transparent request
  // is asked again.
  int credentials_unmatched(CONNECTION_T* connection, const char* user);
  // Logs a refusal and fills the log record with it; 0.
  int refusal_record(CONNECTION_T* connection);

  const int* allow_first_;
  const int* ntlm_;
  std::list<Access> allow_;
  std::list<Access> deny_;
  Access default_;
};

extern AccessSection* access_section;

// ------------------------------------------------------ the access stage --

// Processor of stage 7: decides whether the request may go on (0) or has an answer attached
// to the connection (`rheader`, body in `body`) - a refusal page, a challenge, or the answer to
// the "password" URL command of an admitted request (1).
int access_auth(CONNECTION_T* connection, Filebuf* body);

// The named template as the connection's answer (`rheader`, body into `body`, else the
// connection's own buffer) with `status`, else the template's status, else 200; `fallback` as
// plain text when there is no such template.
void template_answer_attach(CONNECTION_T* connection, Filebuf* body, const char* name,
                            const char* fallback, int status = 0);
// The "password" URL command of an admitted request: flushes the password-cache entries of
// `user`, logs it, sets USERNAME and PASSCOUNT and attaches the report, with an access-log
// record. Only the user whose credentials this request proved may flush their own entries; a
// client with the web-interface right may flush anyone's (the administrator's way to let a
// changed password take effect). Anything else is refused (403). Returns 1 (answered).
int password_command(CONNECTION_T* connection, Filebuf* body, const char* user);
// The report page of that command: the template "password".
void report_password_change(CONNECTION_T* connection, Filebuf* body);

// The refusal page: the template "noaccess" as `rheader` and the connection's body buffer.
void access_block(CONNECTION_T* connection);
// Records (or clears) the reason of a refusal or challenge in the variables and the log:
// type 2 proxy authentication, 3 web authentication, 8 invalid single sign-on, else denied.
void set_access_error_code(CONNECTION_T* connection, int type);
void unset_access_error_code(CONNECTION_T* connection);

// The bypass mask after the "bypass" command's options: null sets every bit; otherwise "+" and
// "-" switch between setting and clearing, letters of the bypass table act, the rest is
// ignored.
unsigned bypass_apply(unsigned mask, const char* options);
// Applies the request's "bypass" command when the connection has the right to use it.
void bypass_check(CONNECTION_T* connection);
