// Browsers that sign on with Negotiate, end to end: a Kerberos realm of the test's own (MIT's
// KDC), the real daemon given the service principal with -K and the realm's environment, curl
// with --proxy-negotiate as the browser after kinit, and an origin server on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "harness.h"
#include "kdc_server.h"
#include "origin_server.h"
#include "slapd_server.h"

namespace {

using qvtest::Daemon;
using qvtest::KdcServer;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::set_child;

// The proxy's one client must prove who it is; Negotiate and NTLM are offered. With a
// directory on `ldap_port`, the rule admits only members of `groups` there.
std::string config_text(int port, int ldap_port = 0, const std::string& groups = "") {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  qvtest::single_client_config(root, port, "proxy");
  pugi::xml_node access = root.child("access");
  set_child(access, "ntlm", "true");
  set_child(access.child("allow"), "authenticate", "true");
  if (ldap_port > 0) {
    set_child(access.child("allow"), "groups", groups);
    qvtest::corp_directory_config(root.child("ldap"), ldap_port);
  }
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

class KerberosTest : public ::testing::Test {
 protected:
  void SetUp() override { origin.on("/obj", OriginResponse::text(200, std::string(1024, 'k'))); }

  std::unique_ptr<Daemon> start(
      const std::string& principal,
      const std::function<std::string(int)>& config = [](int port) { return config_text(port); }) {
    std::vector<std::string> launcher{"/usr/bin/env"};
    for (const std::string& entry : kdc.environment()) launcher.push_back(entry);
    return std::make_unique<Daemon>(dir, config, std::vector<std::string>{"-K", principal},
                                    launcher);
  }

  // curl through the proxy, named by the service's host name, with Negotiate towards the
  // proxy and the tickets of `ccache`; the status it got.
  std::string fetch(const Daemon& daemon, const std::string& ccache) {
    const std::string port = std::to_string(daemon.port());
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-s",
                                  "-o",
                                  "/dev/null",
                                  "-w",
                                  "%{http_code}",
                                  "--max-time",
                                  "20",
                                  "--resolve",
                                  kdc.host() + ":" + port + ":127.0.0.1",
                                  "--proxy",
                                  "http://" + kdc.host() + ":" + port,
                                  "--proxy-negotiate",
                                  "-U",
                                  ":",
                                  origin.url("/obj")};
    argv.insert(argv.begin(), "KRB5CCNAME=FILE:" + ccache);
    qvtest::RunResult r = kdc.tool(argv);
    return r.out;
  }

  KdcServer kdc;
  qvtest::TempDir dir;
  OriginServer origin;
};

TEST_F(KerberosTest, TicketHolderIsAdmittedAndLoggedByName) {
  auto daemon = start(kdc.service());
  ASSERT_TRUE(daemon->ready());
  EXPECT_TRUE(qvtest::contains(daemon->native_log(),
                               "GSS setup: Kerberos Service Principal: " + kdc.service()));
  EXPECT_FALSE(qvtest::contains(daemon->native_log(), "Acquire Credentials failed"));

  // Without a ticket the browser has nothing to answer the challenge with.
  EXPECT_EQ(fetch(*daemon, dir.file("no-tickets")), "407");

  ASSERT_EQ(kdc.kinit().status, 0);
  EXPECT_EQ(fetch(*daemon, kdc.ccache()), "200");
  EXPECT_TRUE(origin.wait_requests(1));
  qvtest::expect_records(*daemon, {KdcServer::kUser, "/obj"}, {});
  // The token travels in the header only: the logs never carry it.
  for (const std::string& log :
       {daemon->native_log(), daemon->access_log(), daemon->extended_log()})
    EXPECT_FALSE(qvtest::contains(log, "Negotiate YII"));
}

TEST_F(KerberosTest, PrincipalWithoutKeyLeavesTheProxyServingWithoutTheAcceptor) {
  ASSERT_TRUE(kdc.add_service("HTTP/nokey.qv.test", false));
  auto daemon = start("HTTP/nokey.qv.test@" + kdc.realm());
  ASSERT_TRUE(daemon->ready());
  EXPECT_TRUE(qvtest::eventually([&] {
    return qvtest::contains(daemon->native_log(), "GSS_API: Acquire Credentials failed");
  }));
  ASSERT_EQ(kdc.kinit().status, 0);
  EXPECT_EQ(fetch(*daemon, kdc.ccache()), "407");
}

// The name a ticket proves drives the directory lookup like a typed one: the realm is the
// machine's own, so the principal ann@REALM is the directory's ann, and her groups select the
// rule. A member is admitted; for a rule of a group she is not in, she is refused by name.
TEST_F(KerberosTest, TheProvenUsersDirectoryGroupsSelectTheRule) {
  qvtest::SlapdServer slapd(qvtest::auth_directory_ldif());
  ASSERT_TRUE(kdc.add_user("ann", "ann-krb"));
  const std::string ccache = dir.file("ann.ccache");
  ASSERT_EQ(kdc.kinit_as("ann", "ann-krb", ccache).status, 0);
  struct Case {
    const char* groups;
    const char* status;
  } cases[] = {{"cn=Sales", "200"}, {"cn=Ops", "407"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.groups);
    auto daemon =
        start(kdc.service(), [&](int port) { return config_text(port, slapd.port(), k.groups); });
    ASSERT_TRUE(daemon->ready());
    EXPECT_EQ(fetch(*daemon, ccache), k.status);
    const bool denied =
        qvtest::contains(daemon->native_log(), "NTLM user [ann] denied by access restrictions");
    EXPECT_EQ(denied, std::string(k.status) != "200") << daemon->native_log();
    if (std::string(k.status) == "200") qvtest::expect_records(*daemon, {"ann@", "/obj"}, {});
    EXPECT_GE(slapd.searches(), 1);
  }
}

}  // namespace
