// Browsers that sign on with Negotiate, end to end: a Kerberos realm of the test's own (MIT's
// KDC), the real daemon given the service principal with -K and the realm's environment, curl
// with --proxy-negotiate as the browser after kinit, and an origin server on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "harness.h"
#include "kdc_server.h"
#include "origin_server.h"

namespace {

using qvtest::Daemon;
using qvtest::KdcServer;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::set_child;

// The proxy's one client must prove who it is; Negotiate and NTLM are offered.
std::string config_text(int port) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  qvtest::single_client_config(root, port, "proxy");
  pugi::xml_node access = root.child("access");
  set_child(access, "ntlm", "true");
  set_child(access.child("allow"), "authenticate", "true");
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

class KerberosTest : public ::testing::Test {
 protected:
  void SetUp() override { origin.on("/obj", OriginResponse::text(200, std::string(1024, 'k'))); }

  std::unique_ptr<Daemon> start(const std::string& principal) {
    std::vector<std::string> launcher{"/usr/bin/env"};
    for (const std::string& entry : kdc.environment()) launcher.push_back(entry);
    return std::make_unique<Daemon>(dir, config_text, std::vector<std::string>{"-K", principal},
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

}  // namespace
