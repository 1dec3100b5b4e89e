// Names as the directory code reads and writes them: the login and domain of a name as typed,
// the components of a DN, the profile names a group gives its members, and the search filters
// built from them with every value escaped. Pure functions of their arguments: no state, no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/ldap_entry.h"
#include "config/values.h"

// A user's directory profiles, the names `groups` selectors test, come from group entries: each
// group the user is a member of gives its naming component ("cn=Sales") and its whole DN with
// ';' between the components ("cn=Sales;ou=Groups;dc=corp"), since commas already separate the
// names of a selector. The components of the user's own DN are kept too, behind this prefix
// ("dn:ou=Staff"): no group name can begin so (an attribute name holds no ':'), so where a
// user's entry sits never passes for membership of a group.
inline constexpr char LDAP_OWN_DN_PREFIX[] = "dn:";

// The login and domain of a name as typed: "ann@corp" and "corp\ann" both give ann and corp;
// a name with neither gives itself and no domain.
void split_login(const char* name, std::string* login, std::string* domain);
// The domain a login name carries: after the first '@'; else before the first '\'; else, for
// a DN-like text with a ',', the part from the first "dc=" (any case); else "".
std::string get_user_domain(const char* name);
// The components of a DN ("CN=Ann", "OU=Staff", "DC=corp"), escapes kept; empty for text
// that is not a DN.
StringList dn_components(const char* dn);
// The names a group's DN gives its members (see LDAP_OWN_DN_PREFIX); none for text that is not
// a DN.
StringList ldap_group_names(const char* group_dn);
// A value made safe for a search filter: '*', '(', ')', '\' and the zero byte become "\xx".
std::string ldap_filter_escape(std::string_view value);
// The user search filter of an entry: "(" user_filter "(|" one "(attribute=value)" per login
// attribute and name ")" ")", every name escaped; with no names, every user ("*").
std::string ldap_user_filter(const LdapAuth& entry, const std::vector<std::string>& names);
// The values a login attribute may hold for a name as typed: the name, and for "ann@corp" or
// "corp\ann" also "ann" and "ann@corp".
std::vector<std::string> ldap_search_names(const char* user);
// The filter of the separate group search; for a single user it also names that user as a
// member, so the directory sends only that user's groups.
std::string group_search_filter(const LdapAuth& entry, const std::vector<LdapUser>& users,
                                bool one_user);
