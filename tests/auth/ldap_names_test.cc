/*
 * Checks, as tables of inputs and expected outputs, the string helpers that turn login names and
 * DNs into domains, DN components, escaped filter values, user and group search filters and the
 * names a login is searched under. No directory is contacted: each helper is called directly, the
 * filter builders with an LdapAuth entry set up by hand.
 */
#include "auth/ldap_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/ldap_entry.h"
#include "config/values.h"

namespace {

// '@' wins over a backslash (a\\b@c gives c), the domain runs from the first '@' to the end, and a
// DN's domain starts at its first DC component in either case; a name with none of these gives an
// empty domain.
TEST(LdapNamesTest, UserDomainTable) {
  struct Case {
    const char* name;
    const char* domain;
  } cases[] = {
      {"ann@corp", "corp"},
      {"ann@corp@x", "corp@x"},
      {"corp\\ann", "corp"},
      {"a\\b@c", "c"},
      {"CN=Ann,OU=Staff,DC=corp,DC=example", "DC=corp,DC=example"},
      {"cn=ann,dc=corp", "dc=corp"},
      {"a,b", ""},
      {"ann", ""},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(get_user_domain(k.name), k.domain) << k.name;
}

TEST(LdapNamesTest, DnComponentsKeepEscapedCommas) {
  EXPECT_EQ(dn_components("CN=Ann, OU=Staff,DC=corp"),
            (StringList("CN=Ann,OU=Staff,DC=corp", ',')));
  StringList escaped = dn_components("CN=Doe\\, John,OU=Staff");
  ASSERT_EQ(escaped.size(), 2u);
  EXPECT_EQ(escaped.front(), "CN=Doe\\2C John");
  EXPECT_TRUE(dn_components("not a dn").empty());
  EXPECT_TRUE(dn_components("").empty());
}

// The filter metacharacters *, (, ), backslash and NUL become a backslash and two lowercase hex
// digits; '=' and UTF-8 bytes pass unchanged.
TEST(LdapNamesTest, FilterValuesAreEscaped) {
  struct Case {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"ann", "ann"},
      {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
      {"a\\b", "a\\5cb"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& k : cases) EXPECT_EQ(ldap_filter_escape(k.value), k.escaped) << k.value;
  EXPECT_EQ(ldap_filter_escape(std::string("a\0b", 3)), "a\\00b");
}

// The entry's filter gains its parentheses; each login attribute is tested with every given name,
// attribute by attribute, and with =* when no name is given; without an entry filter only the OR
// remains.
TEST(LdapNamesTest, UserFilterNamesEveryLoginAttribute) {
  LdapAuth e;
  e.user_filter = "&(objectClass=person)";
  e.login_attributes = StringList("uid,mail", ',');
  EXPECT_EQ(ldap_user_filter(e, {}), "(&(objectClass=person)(|(uid=*)(mail=*)))");
  EXPECT_EQ(ldap_user_filter(e, {"a*"}), "(&(objectClass=person)(|(uid=a\\2a)(mail=a\\2a)))");
  e.user_filter.clear();
  EXPECT_EQ(ldap_user_filter(e, {"ann", "x"}), "(|(uid=ann)(uid=x)(mail=ann)(mail=x))");
}

TEST(LdapNamesTest, SearchNamesOfAQualifiedLogin) {
  EXPECT_EQ(ldap_search_names("ann"), std::vector<std::string>{"ann"});
  EXPECT_EQ(ldap_search_names("ann@corp"), (std::vector<std::string>{"ann@corp", "ann"}));
  EXPECT_EQ(ldap_search_names("corp\\ann"),
            (std::vector<std::string>{"corp\\ann", "ann", "ann@corp"}));
}

// Each group name is its first component plus its whole DN with ';' for commas and the blanks
// removed.
TEST(LdapNamesTest, GroupNamesAreTheNamingComponentAndTheWholeDn) {
  EXPECT_EQ(ldap_group_names("cn=Sales, ou=Groups,dc=corp"),
            (StringList("cn=Sales|cn=Sales;ou=Groups;dc=corp", '|')));
  EXPECT_TRUE(ldap_group_names("Sales").empty());
  EXPECT_TRUE(ldap_group_names("").empty());
}

// The separate group search: the entry's own filter, and for one user also that user as a
// member under every group attribute, with the user's values escaped so a login cannot widen it.
TEST(LdapNamesTest, GroupSearchFilterNamesOneUserEscaped) {
  LdapAuth e;
  e.group_attributes = StringList("member,memberUid", ',');
  const std::vector<LdapUser> ann{{"a*n", "cn=A(n),dc=corp", "corp", {}}};
  struct Case {
    const char* group_filter;
    std::vector<LdapUser> users;
    bool one_user;
    const char* expected;
  } cases[] = {
      {"objectClass=groupOfNames", ann, false, "(objectClass=groupOfNames)"},
      {"(objectClass=groupOfNames)", {}, true, "(objectClass=groupOfNames)"},
      {"(objectClass=groupOfNames)", ann, true,
       "(&(objectClass=groupOfNames)(|(member=cn=A\\28n\\29,dc=corp)(member=a\\2an)"
       "(memberUid=cn=A\\28n\\29,dc=corp)(memberUid=a\\2an)))"},
  };
  for (const Case& k : cases) {
    e.group_filter = k.group_filter;
    EXPECT_EQ(group_search_filter(e, k.users, k.one_user), k.expected) << k.group_filter;
  }
}

}  // namespace
