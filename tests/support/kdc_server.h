// A Kerberos realm of the test's own: a KDC database made with kdb5_util in a temporary
// directory, a user with a password and an HTTP service principal whose keys are written to a
// keytab, and the KDC itself running in the foreground on a free loopback port. Its own
// krb5.conf and kdc.conf (through KRB5_CONFIG and KRB5_KDC_PROFILE) keep host names as given (no
// reverse or forward canonicalisation), so the service principal is exactly HTTP/<host>. The
// KDC is stopped by its PID and the directory removed with the object. No shared state: each
// object belongs to the test thread that made it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace qvtest {

class KdcServer {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "alice-secret";

  // A realm named `realm` whose service principal is HTTP/`host`. Throws when the realm cannot
  // be made or the KDC does not start listening.
  explicit KdcServer(const std::string& realm = "QV.TEST",
                     const std::string& host = "proxy.qv.test");
  ~KdcServer();
  KdcServer(const KdcServer&) = delete;
  KdcServer& operator=(const KdcServer&) = delete;

  const std::string& realm() const { return realm_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "HTTP/<host>@<realm>" and "alice@<realm>".
  std::string service() const { return "HTTP/" + host_ + "@" + realm_; }
  std::string user() const { return std::string(kUser) + "@" + realm_; }
  // The user's name as the proxy knows it once proven: the realm is this machine's own, so the
  // principal maps to its local name.
  static std::string local_user() { return kUser; }
  const std::string& keytab() const { return keytab_; }
  const std::string& ccache() const { return ccache_; }

  // What a daemon (acceptor) and a client of this realm need in their environment: the
  // configuration, the default keytab, the credential cache and the replay cache's folder, as
  // "NAME=value".
  std::vector<std::string> environment() const;
  // Sets environment() in this process (for the GSS-API calls a test makes itself).
  void apply_environment() const;

  // Adds service principal `name` ("HTTP/other") with a random key, its key written to the
  // keytab when `to_keytab`. False (with the tool's words on standard error) on failure.
  bool add_service(const std::string& name, bool to_keytab = true) const;
  // Adds user principal `name` with `password`. False (with the tool's words on standard error)
  // on failure.
  bool add_user(const std::string& name, const std::string& password) const;
  // Gets the user a ticket-granting ticket with the password into `ccache` ("" = ccache());
  // `lifetime` as kinit's -l takes it ("" = the realm's default). The tool's result.
  RunResult kinit(const std::string& lifetime = "", const std::string& ccache = "") const;
  // The same for a user added with add_user.
  RunResult kinit_as(const std::string& name, const std::string& password,
                     const std::string& ccache) const;
  // Runs a tool of the realm (kadmin.local, klist, kvno ...) with environment().
  RunResult tool(const std::vector<std::string>& argv) const;

  std::string log() const { return read_file(dir_.file("kdc.log")); }

 private:
  RunResult kinit_run(const std::string& options, const std::string& name,
                      const std::string& password, const std::string& ccache) const;

  TempDir dir_;
  std::string realm_;
  std::string host_;
  int port_ = 0;
  std::string keytab_;
  std::string ccache_;
  std::unique_ptr<Process> process_;
};

}  // namespace qvtest
