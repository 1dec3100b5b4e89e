/*
 * Tests the LDAP section end to end: entries are written as XML and loaded through config_load,
 * then either inspected directly (validity, sealed bind passwords, the admin pages) or used
 * against a live test directory by looking names up through the DN cache and binding as users.
 * LdapSectionTest owns the section objects and points the globals at them for each test;
 * DirectoryTest adds one directory server shared by the suite. Counting searches and binds on that
 * server lets the tests tell cached answers from fresh ones.
 */
#include "auth/ldap_profile.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/bind_password.h"
#include "auth/dn_cache.h"
#include "auth/ldap_pages.h"
#include "auth/ldap_pool.h"
#include "auth/password_cache.h"
#include "base/filebuf.h"
#include "config/general.h"
#include "config/xml.h"
#include "connection_fixture.h"
#include "core/options.h"
#include "harness.h"
#include "http/connection.h"
#include "net/ssl.h"
#include "slapd_server.h"

namespace {

using qvtest::SlapdServer;

// The order the fields are written in; excluded_host has no default, so entry()'s map lookup
// inserts it and writes an empty element.
const char* const kEntryFields[] = {
    "enabled",  "comment",     "excluded_host",    "server",          "port",    "ssl",
    "reserved", "max_entries", "user_filter",      "group_filter",    "bind_dn", "bind_password",
    "base_dn",  "ldap_domain", "login_attributes", "group_attributes"};

// One directory entry element: the corp domain of the shared test directory unless overridden.
std::string entry(int port, const std::map<std::string, std::string>& overrides = {}) {
  // The XML form of the user filter: &amp; reaches the section as '&', as the logged filter in
  // ANameCannotWidenTheSearch shows.
  std::map<std::string, std::string> f = {
      {"enabled", "true"},
      {"comment", "corp"},
      {"server", "127.0.0.1"},
      {"port", std::to_string(port)},
      {"ssl", "false"},
      {"reserved", "0"},
      {"max_entries", "0"},
      {"user_filter", "&amp;(objectClass=inetOrgPerson)"},
      {"group_filter", "(|(objectClass=groupOfNames)(objectClass=posixGroup))"},
      {"bind_dn", SlapdServer::kAdminDn},
      {"bind_password", SlapdServer::kAdminPassword},
      {"base_dn", "dc=corp,dc=example"},
      {"ldap_domain", "corp"},
      {"login_attributes", "uid,mail"},
      {"group_attributes", "member,memberUid"},
  };
  // Overrides replace defaults and may add keys, but only names in kEntryFields are written.
  for (const auto& [k, v] : overrides) f[k] = v;
  std::string out = "<ldap>";
  for (const char* name : kEntryFields)
    out += std::string("<") + name + ">" + f[name] + "</" + name + ">";
  return out + "</ldap>";
}

// The labs domain: users loaded all at once, groups named by the users' own entries.
std::string labs_entry(int port, const std::map<std::string, std::string>& overrides = {}) {
  // These replace the corp defaults through entry()'s own overrides; the caller's overrides are
  // applied on top, so they win over both.
  std::map<std::string, std::string> f = {{"comment", "labs"},
                                          {"max_entries", "100"},
                                          {"group_filter", ""},
                                          {"base_dn", "dc=labs,dc=example"},
                                          {"ldap_domain", "labs"},
                                          {"login_attributes", "uid"},
                                          {"group_attributes", "seeAlso"}};
  for (const auto& [k, v] : overrides) f[k] = v;
  return entry(port, f);
}

using qvtest::Connection;

class LdapSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The TLS settings reach the TLS unit through its subscription to the general section.
    qvtest::install_subsystems();
    std::string error;
    // The schema must load before config_load can parse any section; 1 means success.
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    // The globals point into objects the fixture owns, so each test starts with a fresh section
    // and an initialized DN cache.
    general = std::make_unique<GeneralSection>();
    general_section = general.get();
    section = std::make_unique<LdapSection>();
    ldap_section = section.get();
    dn_cache_init();
    snprintf(options().config_file, sizeof options().config_file, "%s",
             dir.file("quorvelin.xml").c_str());
  }
  // The globals are cleared before the fixture's members destroy what they point to, and the pool,
  // config path and CA file are reset so no state reaches the next test; the TLS test sets the CA
  // file through the general section.
  void TearDown() override {
    ldap_section = nullptr;
    general_section = nullptr;
    ldappool.reset();
    options().config_file[0] = '\0';
    ssl_set_ca_file("");
  }

  // Writes one whole configuration with the given entries and general settings and loads it. Every
  // call names the same key_file in the temporary directory, so a password sealed after one load
  // opens in the next; timeout is set to 1 by the tests that expect no server to answer.
  void load(const std::string& entries, bool enabled = true,
            const std::string& general_globals = "", int timeout = 3) {
    std::string error;
    std::string path =
        dir.write("c.xml", "<quorvelin><general>" + general_globals + "</general><ldap><enabled>" +
                               (enabled ? "true" : "false") + "</enabled><timeout>" +
                               std::to_string(timeout) + "</timeout><key_file>" + dir.file("key") +
                               "</key_file>" + entries + "</ldap></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
  }

  // The DN and profiles the cache (and, when needed, the directory) gives for a name.
  std::pair<std::string, StringList> lookup(const char* name) {
    std::string dn;
    StringList profiles;
    // Any nonzero result from the cache maps to the sentinel "<unknown>" with no profiles, so
    // tests compare only the DN string.
    if (check_dn_cache(name, &dn, &profiles) != 0) return {"<unknown>", {}};
    return {dn, profiles};
  }

  bool cached(const char* name) {
    // Reads only the cache, under its read lock, and never asks the directory, unlike lookup.
    ReadLock guard(dn_cache_lock);
    return dn_cache_find(dn_cache.get(), name) != nullptr;
  }

  qvtest::TempDir dir;
  std::unique_ptr<GeneralSection> general;
  std::unique_ptr<LdapSection> section;
};

// ================================================================ entries and pages ==

TEST_F(LdapSectionTest, EntryValidityTable) {
  // Each entry differs from a valid one in one field; proxy_host is set so excluded_host can match
  // it without case (PROXY1 against proxy1). The section is loaded switched off, and the entries
  // are still judged.
  snprintf(options().proxy_host, sizeof options().proxy_host, "proxy1.example.org");
  load(entry(389, {{"comment", "ok"}}) + entry(389, {{"comment", "off"}, {"enabled", "false"}}) +
           entry(389, {{"comment", "noport"}, {"port", "0"}}) +
           entry(389, {{"comment", "nobase"}, {"base_dn", ""}}) +
           entry(389, {{"comment", "noserver"}, {"server", ""}}) +
           entry(389, {{"comment", "nologin"}, {"login_attributes", ""}}) +
           entry(389, {{"comment", "nodomain"}, {"ldap_domain", ""}}) +
           entry(389, {{"comment", "excluded"}, {"excluded_host", "PROXY1.example.org"}}) +
           entry(389, {{"comment", "other host"}, {"excluded_host", "proxy2.example.org"}}) +
           entry(389, {{"comment", "tls"}, {"ssl", "true"}}) +
           entry(389,
                 {{"comment", "sealed"}, {"bind_password", "{QV1}AAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}),
       false);
  // Cleared at once so the host name cannot reach later tests.
  options().proxy_host[0] = '\0';
  // An ssl entry stays valid without a server; the sealed value used here is refused, unlike one
  // made by the password page in the next test.
  std::map<std::string, bool> expected = {
      {"ok", true},         {"off", false},     {"noport", false},   {"nobase", false},
      {"noserver", false},  {"nologin", false}, {"nodomain", false}, {"excluded", false},
      {"other host", true}, {"tls", true},      {"sealed", false},
  };
  // entries() is read under the section's read guard; each entry is matched by its comment.
  Section::ReadGuard guard(*section);
  ASSERT_EQ(section->entries().size(), expected.size());
  for (const LdapAuth& e : section->entries()) EXPECT_EQ(e.valid, expected[e.comment]) << e.comment;
}

TEST_F(LdapSectionTest, APasswordProtectedByThePageOpensInTheEntry) {
  load("", false);
  // Both answers are the same, so the page seals the password.
  CGIMap form{{"scode", "admin-secret"}, {"scode1", "admin-secret"}};
  Filebuf page;
  interface_page_password(&page, form, nullptr);
  std::string text(page.view());
  EXPECT_NE(text.find("Generate Encrypted Password"), std::string::npos);
  const std::string cell = "<tr class=\"listeven\"><td>";
  // The sealed value is the cell text of the first even table row that starts with {QV1}, cut at
  // its closing </td>.
  size_t at = text.find(cell + "{QV1}");
  ASSERT_NE(at, std::string::npos) << text;
  at += cell.size();
  std::string sealed = text.substr(at, text.find("</td>", at) - at);
  EXPECT_EQ(text.find("admin-secret"), std::string::npos) << "the password is never shown";

  // Loaded back as an entry's bind_password, the sealed text opens to the plaintext and the entry
  // is valid.
  load(entry(389, {{"bind_password", sealed}}), false);
  Section::ReadGuard guard(*section);
  ASSERT_EQ(section->entries().size(), 1u);
  EXPECT_TRUE(section->entries().front().valid);
  EXPECT_EQ(section->entries().front().bind_password, "admin-secret");
}

TEST_F(LdapSectionTest, ThePasswordPageAsksTwiceAndRefusesDifferentAnswers) {
  load("", false);
  // One case per step of the form: nothing yet shows the inputs, one answer asks again, two
  // different answers are refused; no step shows a sealed value.
  struct Case {
    CGIMap form;
    const char* expected;
  } cases[] = {
      {{}, "name=\"scode1\""},
      {{{"scode", "a"}}, "Re-enter the Password: "},
      {{{"scode", "a"}, {"scode1", "b"}}, "do not match or, are empty."},
  };
  for (auto& k : cases) {
    Filebuf page;
    interface_page_password(&page, k.form, nullptr);
    EXPECT_NE(std::string(page.view()).find(k.expected), std::string::npos) << page.view();
    EXPECT_EQ(std::string(page.view()).find("{QV1}"), std::string::npos);
  }
}

TEST_F(LdapSectionTest, TheLdapPagesShowTheCacheEscaped) {
  load("", false);
  {
    WriteLock guard(dn_cache_lock);
    dn_cache_store(dn_cache.get(),
                   {"ann", "CN=Ann,DC=corp", "corp", StringList("CN=Ann,CN=<b>Sales</b>", ',')}, 1);
  }
  // Both names in upn are reported: nobody carries no domain, while ann@corp shows the domain
  // taken from the name.
  CGIMap form{{"show", "yes"}, {"upn", "ann@corp, nobody"}};
  Filebuf page;
  interface_page_ldap(&page, form, nullptr);
  std::string text(page.view());
  EXPECT_NE(text.find("Total Entries Discovered: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("&lt;b&gt;Sales"), std::string::npos);
  EXPECT_EQ(text.find("<b>Sales"), std::string::npos);
  EXPECT_NE(text.find("<td>nobody</td><td>No matching Domain</td><td>No matching groups</td>"),
            std::string::npos);
  EXPECT_NE(text.find("<td>ann@corp</td><td>corp</td>"), std::string::npos);

  Filebuf dump;
  // The dump is tab-separated and unescaped: login, DN, then the groups joined by commas.
  section->interface_page_sendldap(&dump);
  EXPECT_EQ(std::string(dump.view()), "ann\tCN=Ann,DC=corp\tCN=Ann,CN=<b>Sales</b>\n");

  Filebuf form_only;
  CGIMap empty;
  // With no form fields only the input form is drawn, without a cache listing.
  interface_page_ldap(&form_only, empty, nullptr);
  EXPECT_NE(std::string(form_only.view()).find("Enter the Login Attributes to identify DN"),
            std::string::npos);
  EXPECT_EQ(std::string(form_only.view()).find("Total Entries"), std::string::npos);
}

// ============================================================ against a directory ==

class DirectoryTest : public LdapSectionTest {
 protected:
  // One server for the suite; each test loads its own configuration against it, and tests that
  // change the directory undo it.
  static void SetUpTestSuite() { server = new SlapdServer(qvtest::auth_directory_ldif(), true); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static SlapdServer* server;
};
SlapdServer* DirectoryTest::server = nullptr;

TEST_F(DirectoryTest, UsersGetTheirDnAndTheNamesOfTheirGroups) {
  load(entry(server->port()) + labs_entry(server->port()));
  // The profiles are each component of the user's own DN with a dn: prefix, then each group's
  // naming component and its whole DN with ';' separators.
  auto [dn, profiles] = lookup("ann");
  EXPECT_EQ(dn, "cn=Ann,ou=Staff,dc=corp,dc=example");
  EXPECT_EQ(profiles, StringList("dn:cn=Ann,dn:ou=Staff,dn:dc=corp,dn:dc=example,cn=Sales,"
                                 "cn=Sales;ou=Groups;dc=corp;dc=example",
                                 ','));
  // Membership by login (memberUid) as well as by DN.
  EXPECT_TRUE(lookup("bob").second.has("cn=Ops"));
  EXPECT_FALSE(lookup("bob").second.has("cn=Sales"));
  // The same login in two domains: the domain decides.
  EXPECT_EQ(lookup("corp\\sam").first, "cn=Sam,ou=Staff,dc=corp,dc=example");
  EXPECT_EQ(lookup("sam@labs").first, "cn=Sam,ou=People,dc=labs,dc=example");
  EXPECT_TRUE(lookup("sam@labs").second.has("cn=Research")) << "group from the user's own entry";
  // A login value with a domain is found under every form.
  for (const char* name : {"ann@corp", "corp\\ann", "ANN"})
    EXPECT_EQ(lookup(name).first, "cn=Ann,ou=Staff,dc=corp,dc=example") << name;
  // ann exists only in corp, so naming the labs domain finds nothing.
  EXPECT_EQ(lookup("ann@labs").first, "<unknown>");
  EXPECT_EQ(lookup("nobody").first, "<unknown>");
}

// Only group entries make members: not where the user's own entry sits (an entry named Sales
// among the contractors), nor the entries a group sits under (Temps below Sales).
TEST_F(DirectoryTest, GroupSelectorsMatchTheGroupsAUserIsAMemberOf) {
  load(entry(server->port()));
  const std::string sales_groups = "cn=Sales;ou=Groups;dc=corp;dc=example";
  const std::string sales_partners = "cn=Sales;ou=Partners;dc=corp;dc=example";
  struct Case {
    const char* user;
    std::string selector;
    int expected;
  } cases[] = {
      {"ann", "cn=Sales", 1},
      {"ann", sales_groups, 1},
      // A DN compares without case and without blanks beside its separators.
      {"ann", "CN=sales ; OU=Groups;DC=Corp; dc=EXAMPLE", 1},
      {"ann", sales_partners, 0},
      {"ann", "ou=Groups", 0},
      {"ann", "ou=Staff", 0},
      {"ann", "dn:ou=Staff", 1},
      {"sales", "cn=Sales", 0},
      {"sales", sales_groups, 0},
      {"sales", "cn=Sales;ou=Contractors;dc=corp;dc=example", 0},
      {"sales", "ou=Contractors", 0},
      {"sales", "dn:cn=Sales", 1},
      {"sales", "!cn=Sales", 1},
      // A name shared by two groups selects both; the whole DN tells them apart.
      {"pat", "cn=Sales", 1},
      {"pat", sales_partners, 1},
      {"pat", sales_groups, 0},
      {"tim", "cn=Temps", 1},
      {"tim", "cn=Temps;cn=Sales;ou=Groups;dc=corp;dc=example", 1},
      {"tim", "cn=Sales", 0},
      {"tim", sales_groups, 0},
      {"tim", "!cn=Sales", 1},
  };
  for (const Case& k : cases) {
    auto [dn, groups] = lookup(k.user);
    ASSERT_NE(dn, "<unknown>") << k.user;
    // group_find gives 1 on a match; a dn: selector tests the user's own DN components, so sales,
    // a contractor entry named Sales, matches only through that form, and !cn=Sales matches both
    // users who are not members of Sales.
    EXPECT_EQ(group_find(groups, StringList(k.selector, ',')), k.expected)
        << k.user << " " << k.selector << " in " << testing::PrintToString(groups);
  }
  // What the access path sees: the connection's groups after the lookup.
  Connection c(connection_new());
  // A found DN gives 4 and fills the connection's DN and groups; the contractor named Sales still
  // has no cn=Sales group.
  ASSERT_EQ(set_connection_dn("sales", c.get()), 4);
  EXPECT_EQ(c->dn, "cn=Sales,ou=Contractors,dc=corp,dc=example");
  EXPECT_EQ(group_find(c->groups, StringList("cn=Sales", ',')), 0);
}

TEST_F(DirectoryTest, ANameAddedToTheDirectoryIsFoundWithinAMinute) {
  load(entry(server->port()));
  const std::string newbie = "cn=Newbie,ou=Staff,dc=corp,dc=example";
  EXPECT_EQ(lookup("newbie").first, "<unknown>");
  ASSERT_TRUE(server->add("dn: " + newbie +
                          "\nobjectClass: inetOrgPerson\ncn: Newbie\nsn: Example\nuid: newbie\n"));
  // The miss recorded by the first lookup is answered from the cache, with no new search.
  const int searches = server->searches();
  EXPECT_EQ(lookup("newbie").first, "<unknown>") << "remembered for a while";
  EXPECT_EQ(server->searches(), searches);
  {
    // A minute passes: the cache reads the wall clock, so the remembered time moves instead.
    WriteLock guard(dn_cache_lock);
    ASSERT_EQ(dn_cache->misses.count("newbie"), 1u);
    // misses maps each unknown name to a wall-clock time; moving it back 60 seconds makes the next
    // lookup search again and find the new entry.
    dn_cache->misses["newbie"] -= 60;
  }
  EXPECT_EQ(lookup("newbie").first, newbie);
  // Removed so the shared directory is unchanged for later tests.
  EXPECT_TRUE(server->remove(newbie));
}

TEST_F(DirectoryTest, AnEntryLoadingEveryUserFillsTheCacheAtOnce) {
  load(entry(server->port()) + labs_entry(server->port()));
  // cached() asks the cache alone, so these show that labs users were stored by the load and corp
  // users were not.
  EXPECT_TRUE(cached("sam@labs")) << "loaded with the configuration";
  EXPECT_FALSE(cached("ann")) << "corp users are looked up one by one";
}

TEST_F(DirectoryTest, ANameCannotWidenTheSearch) {
  load(entry(server->port()));
  qvtest::NativeLog log;
  // Both names fail, and no user a wildcard would match is cached; the log shows *, ( and )
  // escaped under every login attribute.
  EXPECT_EQ(lookup("*)(uid=*").first, "<unknown>");
  EXPECT_EQ(lookup("*").first, "<unknown>");
  EXPECT_FALSE(cached("ann"));
  EXPECT_FALSE(cached("bob"));
  EXPECT_TRUE(
      log.has("bind_filter: [(&(objectClass=inetOrgPerson)(|(uid=\\2a\\29\\28uid=\\2a)"
              "(mail=\\2a\\29\\28uid=\\2a)))]"));
}

TEST_F(DirectoryTest, AnUnknownNameIsNotSearchedForAgainAtOnce) {
  load(entry(server->port()));
  const int before = server->searches();
  EXPECT_EQ(lookup("nobody").first, "<unknown>");
  const int after_first = server->searches();
  // The first lookup searches; the second is answered by the remembered miss.
  EXPECT_GT(after_first, before);
  EXPECT_EQ(lookup("nobody").first, "<unknown>");
  EXPECT_EQ(server->searches(), after_first);
}

TEST_F(DirectoryTest, NamesNoBackEndWouldTakeAreNotLookedUp) {
  load(entry(server->port()));
  const int before = server->searches();
  Connection c(connection_new());
  // A 511-character name is refused before any search, while 510 characters still reach the
  // directory.
  EXPECT_EQ(set_connection_dn(std::string(511, 'a').c_str(), c.get()), -1);
  EXPECT_EQ(server->searches(), before);
  EXPECT_EQ(set_connection_dn(std::string(510, 'a').c_str(), c.get()), -1);
  EXPECT_GT(server->searches(), before);
}

TEST_F(DirectoryTest, RememberedMissesStayBounded) {
  // An unused port and a one-second timeout make every lookup a miss that is remembered.
  load(entry(qvtest::free_port()), true, "", 1);
  const time_t now = std::time(nullptr);
  auto fill = [now](const std::string& prefix, time_t until, int n) {
    WriteLock guard(dn_cache_lock);
    for (int i = 0; i < n; ++i) dn_cache->misses[prefix + std::to_string(i)] = until;
  };
  auto misses = [] {
    ReadLock guard(dn_cache_lock);
    return dn_cache->misses.size();
  };
  // Trace: 9000 fresh plus 1000 run-out misses make 10000; looking up one drops the 1000 and adds
  // itself, giving 9001. Then 999 more make 10000 again with none run out, so all are dropped and
  // only two remains, giving 1.
  fill("fresh", now + 600, 9000);
  fill("old", now - 1, 1000);  // run out, still held
  EXPECT_EQ(lookup("one").first, "<unknown>");
  EXPECT_EQ(misses(), 9001u) << "what ran out went first";
  fill("more", now + 600, 999);
  EXPECT_EQ(lookup("two").first, "<unknown>");
  EXPECT_EQ(misses(), 1u) << "with nothing run out, the misses are forgotten";
}

TEST_F(DirectoryTest, BindingAsTheUserDecides) {
  load(entry(server->port()));
  Connection c(connection_new());
  // auth_ldap binds as the DN found here: 1 for the right password, 0 for a wrong one, each
  // counted as one bind on the server.
  ASSERT_EQ(set_connection_dn("ann", c.get()), 4);
  EXPECT_EQ(c->dn, "cn=Ann,ou=Staff,dc=corp,dc=example");
  EXPECT_TRUE(c->groups.has("cn=Sales"));
  const std::string dn = c->dn;
  const int binds = server->binds(dn);
  EXPECT_EQ(auth_ldap("ann", "ann-secret", c.get()), 1);
  EXPECT_EQ(auth_ldap("ann", "wrong", c.get()), 0);
  EXPECT_EQ(server->binds(dn), binds + 2);
  // The directory would take an empty password for an anonymous bind and accept it.
  EXPECT_EQ(auth_ldap("ann", "", c.get()), 0);
  EXPECT_EQ(server->binds(dn), binds + 2) << "no bind with an empty password";

  Connection unknown(connection_new());
  // An unknown name leaves the connection's DN and groups empty, and auth_ldap gives -1 without a
  // DN to bind as.
  EXPECT_EQ(set_connection_dn("nobody", unknown.get()), -1);
  EXPECT_TRUE(unknown->dn.empty());
  EXPECT_TRUE(unknown->groups.empty());
  EXPECT_EQ(auth_ldap("nobody", "x", unknown.get()), -1);
}

TEST_F(DirectoryTest, TheBindLogLineNamesTheDnOnly) {
  load(entry(server->port()));
  qvtest::NativeLog log;
  Connection c(connection_new());
  ASSERT_GT(set_connection_dn("ann", c.get()), 0);
  EXPECT_EQ(auth_ldap("ann", "ann-secret", c.get()), 1);
  bool dn_logged = false;
  // No log line may carry the user's or the admin's password, though the bound DN is logged.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("ann-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(SlapdServer::kAdminPassword), std::string::npos) << line;
    dn_logged = dn_logged || line.find("user:cn=Ann,ou=Staff") != std::string::npos;
  }
  EXPECT_TRUE(dn_logged);
}

TEST_F(DirectoryTest, AServerThatIsNotThereGivesNoAnswer) {
  const int closed = qvtest::free_port();
  load(entry(closed), true, "", 1);
  Connection c(connection_new());
  // -1 means no answer, both for the search and for a bind tried with a DN set by hand.
  EXPECT_EQ(set_connection_dn("ann", c.get()), -1);
  c->dn = "cn=Ann,ou=Staff,dc=corp,dc=example";
  EXPECT_EQ(auth_ldap("ann", "ann-secret", c.get()), -1);
}

TEST_F(DirectoryTest, TlsConnectsOnlyToACertificateThatVerifies) {
  // The CA file reaches the TLS unit through the general section; without it the server's
  // certificate cannot be verified.
  const std::string ca = "<tls_ca_file>" + server->ca_file() + "</tls_ca_file>";
  struct Case {
    const char* name;
    std::string server;
    int port;
    bool trusted;
    const char* reason;  // null: it works
  } cases[] = {
      {"ldaps", "127.0.0.1", server->tls_port(), true, nullptr},
      {"StartTLS", "ldap://127.0.0.1", server->port(), true, nullptr},
      {"ldaps, unknown CA", "127.0.0.1", server->tls_port(), false,
       "certificate not accepted: unable to get local issuer certificate"},
      {"StartTLS, unknown CA", "ldap://127.0.0.1", server->port(), false,
       "certificate not accepted: unable to get local issuer certificate"},
      // The certificate names 127.0.0.1 and localhost, nothing else.
      {"ldaps, wrong name", "127.0.0.2", server->tls_port(), true,
       "certificate not accepted: IP address mismatch"},
  };
  for (const auto& k : cases) {
    qvtest::NativeLog log;
    load(entry(k.port, {{"ssl", "true"}, {"server", k.server}}), true, k.trusted ? ca : "");
    // A lookup fails exactly when a reason is expected, and then one log line must name both the
    // address tried and the verification error.
    EXPECT_EQ(lookup("ann").first == "<unknown>", k.reason != nullptr) << k.name;
    if (k.reason == nullptr) continue;
    bool said_why = false;
    for (const std::string& line : log.lines())
      said_why = said_why || (line.find("unable to connect to 127.0.0.") != std::string::npos &&
                              line.find(k.reason) != std::string::npos);
    EXPECT_TRUE(said_why) << k.name;
  }
}

TEST_F(DirectoryTest, TheTimerForgetsEverythingWhenTheSectionIsOff) {
  load(entry(server->port()));
  ASSERT_NE(lookup("ann").first, "<unknown>");
  ASSERT_GT(ldappool->size(), 0u);
  // Called with null, as the timer calls it.
  ldap_configure(static_cast<void*>(nullptr));
  EXPECT_TRUE(cached("ann")) << "fresh entries stay while the section is on";
  // With the section switched off, the timer drops even an entry stored just now and empties the
  // pool.
  load(entry(server->port()), false);
  {
    WriteLock guard(dn_cache_lock);
    dn_cache_store(dn_cache.get(), {"x", "cn=X", "corp", {}}, std::time(nullptr));
  }
  ldap_configure(static_cast<void*>(nullptr));
  EXPECT_FALSE(cached("x"));
  EXPECT_EQ(ldappool->size(), 0u);
  Connection c(connection_new());
  EXPECT_EQ(set_connection_dn("ann", c.get()), -1) << "LDAP off";
}

}  // namespace
