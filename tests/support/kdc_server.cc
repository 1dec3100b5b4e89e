#include "kdc_server.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

namespace qvtest {

namespace {

constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kMasterPassword = "master-secret";

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

KdcServer::KdcServer(const std::string& realm, const std::string& host)
    : realm_(realm), host_(host) {
  port_ = free_port();
  keytab_ = dir_.file("http.keytab");
  ccache_ = dir_.file("ccache");
  const std::string port = std::to_string(port_);
  // A clock skew of one second lets the expiry of a short ticket show at once; client and
  // acceptor share this machine's clock.
  dir_.write("krb5.conf",
             "[libdefaults]\n"
             "  default_realm = " +
                 realm_ +
                 "\n"
                 "  dns_lookup_kdc = false\n"
                 "  dns_lookup_realm = false\n"
                 "  rdns = false\n"
                 "  dns_canonicalize_hostname = false\n"
                 "  clockskew = 1\n"
                 "  udp_preference_limit = 1\n"
                 "[realms]\n  " +
                 realm_ + " = {\n    kdc = 127.0.0.1:" + port +
                 "\n  }\n"
                 "[domain_realm]\n  " +
                 lower(host_) + " = " + realm_ + "\n");
  dir_.write("kdc.conf",
             "[kdcdefaults]\n"
             "  kdc_listen = 127.0.0.1:" +
                 port +
                 "\n"
                 "  kdc_tcp_listen = 127.0.0.1:" +
                 port +
                 "\n"
                 "[realms]\n  " +
                 realm_ +
                 " = {\n"
                 "    database_name = " +
                 dir_.file("principal") +
                 "\n"
                 "    key_stash_file = " +
                 dir_.file("stash") +
                 "\n"
                 "    acl_file = " +
                 dir_.file("kadm5.acl") +
                 "\n"
                 "    max_life = 1h\n"
                 "    supported_enctypes = aes256-cts-hmac-sha1-96:normal\n"
                 "  }\n"
                 "[logging]\n  kdc = FILE:" +
                 dir_.file("kdc.log") + "\n");
  dir_.write("kadm5.acl", "");

  RunResult created =
      tool({"/usr/sbin/kdb5_util", "-r", realm_, "create", "-s", "-P", kMasterPassword});
  if (created.status != 0) throw std::runtime_error("kdb5_util: " + created.err + created.out);
  RunResult user = tool({"/usr/sbin/kadmin.local", "-r", realm_, "-q",
                         std::string("addprinc -pw ") + kPassword + " " + kUser});
  if (user.status != 0) throw std::runtime_error("kadmin.local: " + user.err + user.out);
  if (!add_service("HTTP/" + host_)) throw std::runtime_error("kadmin.local: service principal");

  process_ = std::make_unique<Process>(
      std::vector<std::string>{kEnv, "KRB5_CONFIG=" + dir_.file("krb5.conf"),
                               "KRB5_KDC_PROFILE=" + dir_.file("kdc.conf"), "/usr/sbin/krb5kdc",
                               "-n", "-r", realm_, "-P", dir_.file("kdc.pid")},
      dir_.file("kdc.out"));
  if (!eventually([this] { return accepts_connections(port_); }, 30))
    throw std::runtime_error("krb5kdc did not start:\n" + read_file(dir_.file("kdc.out")) + log());
}

KdcServer::~KdcServer() {
  process_->signal(SIGTERM);
  if (process_->wait(20) < 0) process_->signal(SIGKILL);
}

std::vector<std::string> KdcServer::environment() const {
  return {"KRB5_CONFIG=" + dir_.file("krb5.conf"), "KRB5_KDC_PROFILE=" + dir_.file("kdc.conf"),
          "KRB5_KTNAME=FILE:" + keytab_, "KRB5CCNAME=FILE:" + ccache_,
          "KRB5RCACHEDIR=" + dir_.path()};
}

void KdcServer::apply_environment() const {
  for (const std::string& entry : environment()) {
    const size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

RunResult KdcServer::tool(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{kEnv};
  for (const std::string& entry : environment()) full.push_back(entry);
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, 60);
}

bool KdcServer::add_service(const std::string& name, bool to_keytab) const {
  RunResult added =
      tool({"/usr/sbin/kadmin.local", "-r", realm_, "-q", "addprinc -randkey " + name});
  RunResult written{0, "", ""};
  if (added.status == 0 && to_keytab)
    written =
        tool({"/usr/sbin/kadmin.local", "-r", realm_, "-q", "ktadd -k " + keytab_ + " " + name});
  const bool ok =
      added.status == 0 && written.status == 0 && !contains(added.err + written.err, "rror");
  if (!ok)
    std::fprintf(stderr, "kadmin.local: %s%s%s%s", added.out.c_str(), added.err.c_str(),
                 written.out.c_str(), written.err.c_str());
  return ok;
}

bool KdcServer::add_user(const std::string& name, const std::string& password) const {
  RunResult added =
      tool({"/usr/sbin/kadmin.local", "-r", realm_, "-q", "addprinc -pw " + password + " " + name});
  const bool ok = added.status == 0 && !contains(added.err, "rror");
  if (!ok) std::fprintf(stderr, "kadmin.local: %s%s", added.out.c_str(), added.err.c_str());
  return ok;
}

RunResult KdcServer::kinit(const std::string& lifetime, const std::string& ccache) const {
  std::string options;
  if (!lifetime.empty()) options = " -l " + lifetime;
  return kinit_run(options, kUser, kPassword, ccache);
}

RunResult KdcServer::kinit_as(const std::string& name, const std::string& password,
                              const std::string& ccache) const {
  return kinit_run("", name, password, ccache);
}

RunResult KdcServer::kinit_run(const std::string& options, const std::string& name,
                               const std::string& password, const std::string& ccache) const {
  // kinit reads the password from its standard input when that is no terminal.
  std::string command = "printf '%s\\n' '" + password + "' | /usr/bin/kinit";
  if (!ccache.empty()) command += " -c FILE:" + ccache;
  command += options + " " + name + "@" + realm_;
  return tool({"/bin/sh", "-c", command});
}

}  // namespace qvtest
