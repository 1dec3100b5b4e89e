/*
 * Exercises LdapPool's reuse of directory handles: Find returns a handle added for the same
 * domain, compared without case, and endpoint, and takes it out of the pool; a full pool drops its
 * oldest handle on Add; Clean(true) empties it. The handles come from ldap_initialize, which opens
 * no connection.
 */
#include "auth/ldap_pool.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include "core/options.h"

namespace {

TEST(LdapPoolTest, FindMatchesKindDomainAndEndpointAndAFullPoolDropsTheOldest) {
  const int saved = options().max_threads;
  options().max_threads = 40;  // room for two
  LdapPool pool;
  auto handle = [] {
    LDAP* h = nullptr;
    EXPECT_EQ(ldap_initialize(&h, "ldap://127.0.0.1:9/"), LDAP_SUCCESS);
    return h;
  };
  LDAP* first = handle();
  LDAP* second = handle();
  LDAP* third = handle();
  pool.Add(first, "corp", LdapPool::USER_BINDS, "a:389");
  pool.Add(second, "corp", LdapPool::SEARCH, "a:389");
  pool.Add(third, "labs", LdapPool::SEARCH, "b:389");
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.Find("corp", LdapPool::USER_BINDS, "a:389"), second) << "the first was dropped";
  EXPECT_EQ(pool.Find("corp", LdapPool::SEARCH, ""), nullptr);
  // The domain matches, but the endpoint does not, so nothing is returned.
  EXPECT_EQ(pool.Find("LABS", LdapPool::SEARCH, "a:389"), nullptr);
  EXPECT_EQ(pool.Find("LABS", LdapPool::SEARCH, "b:389"), third);
  EXPECT_EQ(pool.size(), 0u);
  pool.Add(second, "corp", LdapPool::SEARCH, "a:389");
  pool.Add(third, "", LdapPool::USER_BINDS, "b:389");
  pool.Clean(true);
  EXPECT_EQ(pool.size(), 0u);
  options().max_threads = saved;
}

}  // namespace
