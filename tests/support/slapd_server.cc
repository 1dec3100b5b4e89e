#include "slapd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "daemon.h"
#include "test_pki.h"

namespace qvtest {

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
// Operation statistics: one line per connection, bind and search.
constexpr const char* kStatsLevel = "256";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

SlapdServer::SlapdServer(const std::string& ldif, bool tls) {
  port_ = free_port();
  std::string tls_settings;
  if (tls) {
    tls_port_ = free_port();
    TestPki pki(dir_.path());
    ca_file_ = pki.ca_file;
    tls_settings = "TLSCACertificateFile " + pki.ca_file + "\nTLSCertificateFile " + pki.cert_file +
                   "\nTLSCertificateKeyFile " + pki.key_file + "\n";
  }
  const std::string db = dir_.path() + "/db";
  if (::mkdir(db.c_str(), 0700) != 0) throw std::runtime_error("slapd: database directory");
  const std::string config =
      dir_.write("slapd.conf",
                 "include /etc/ldap/schema/core.schema\n"
                 "include /etc/ldap/schema/cosine.schema\n"
                 "include /etc/ldap/schema/inetorgperson.schema\n"
                 "include /etc/ldap/schema/nis.schema\n"
                 "modulepath /usr/lib/ldap\n"
                 "moduleload back_mdb\n"
                 "pidfile " +
                     dir_.file("slapd.pid") +
                     "\n"
                     "argsfile " +
                     dir_.file("slapd.args") + "\n" + tls_settings +
                     "database mdb\n"
                     "maxsize 16777216\n"
                     "suffix \"" +
                     kSuffix +
                     "\"\n"
                     "rootdn \"" +
                     kAdminDn +
                     "\"\n"
                     "rootpw " +
                     kAdminPassword +
                     "\n"
                     "directory " +
                     db +
                     "\n"
                     "access to attrs=userPassword by anonymous auth by * none\n"
                     "access to * by * read\n");
  const std::string data =
      dir_.write("data.ldif", std::string("dn: ") + kSuffix +
                                  "\nobjectClass: dcObject\nobjectClass: organization\no: example\n"
                                  "dc: example\n\n" +
                                  ldif);
  RunResult added = run({kSlapadd, "-q", "-f", config, "-l", data}, 60);
  if (added.status != 0) throw std::runtime_error("slapadd: " + added.err + added.out);

  std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
  // 127.0.0.2 reaches the same server under a name its certificate does not carry.
  if (tls)
    urls += " ldaps://127.0.0.1:" + std::to_string(tls_port_) +
            "/ ldaps://127.0.0.2:" + std::to_string(tls_port_) + "/";
  log_file_ = dir_.file("slapd.log");
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kSlapd, "-f", config, "-h", urls, "-d", kStatsLevel}, log_file_);
  bool up = eventually(
      [this, tls] {
        return accepts_connections(port_) && (!tls || accepts_connections(tls_port_));
      },
      30);
  if (!up) throw std::runtime_error("slapd did not start:\n" + read_file(log_file_));
}

SlapdServer::~SlapdServer() {
  if (paused_) resume();
  process_->signal(SIGTERM);
  if (process_->wait(20) < 0) process_->signal(SIGKILL);
}

int SlapdServer::count(const std::string& needle) const {
  std::istringstream in(lower(read_file(log_file_)));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// A simple bind is logged as a request line ("... method=128") and, when it succeeded, a
// second line naming the mechanism; the request lines count.
int SlapdServer::binds(const std::string& dn) const {
  return count(lower("BIND dn=\"" + dn + "\" method="));
}

int SlapdServer::searches() const {
  return count("srch base=");
}

std::string SlapdServer::log() const {
  return read_file(log_file_);
}

bool SlapdServer::add(const std::string& ldif) const {
  TempDir scratch;
  const std::string file = scratch.write("add.ldif", ldif);
  RunResult r = run({"/usr/bin/ldapadd", "-x", "-H", "ldap://127.0.0.1:" + std::to_string(port_),
                     "-D", kAdminDn, "-w", kAdminPassword, "-f", file});
  if (r.status != 0) std::fprintf(stderr, "ldapadd: %s%s", r.out.c_str(), r.err.c_str());
  return r.status == 0;
}

bool SlapdServer::remove(const std::string& dn) const {
  RunResult r = run({"/usr/bin/ldapdelete", "-x", "-H", "ldap://127.0.0.1:" + std::to_string(port_),
                     "-D", kAdminDn, "-w", kAdminPassword, dn});
  if (r.status != 0) std::fprintf(stderr, "ldapdelete: %s%s", r.out.c_str(), r.err.c_str());
  return r.status == 0;
}

void SlapdServer::pause() {
  process_->signal(SIGSTOP);
  paused_ = true;
}

void SlapdServer::resume() {
  process_->signal(SIGCONT);
  paused_ = false;
}

void corp_directory_config(pugi::xml_node ldap, int port) {
  set_child(ldap, "enabled", "true");
  set_child(ldap, "timeout", "2");
  set_children(ldap.append_child("ldap"),
               {{"enabled", "true"},
                {"comment", "corp"},
                {"excluded_host", ""},
                {"server", "127.0.0.1"},
                {"port", std::to_string(port)},
                {"ssl", "false"},
                {"reserved", "0"},
                {"max_entries", "0"},
                {"user_filter", "&(objectClass=inetOrgPerson)"},
                {"group_filter", "(|(objectClass=groupOfNames)(objectClass=posixGroup))"},
                {"bind_dn", SlapdServer::kAdminDn},
                {"bind_password", SlapdServer::kAdminPassword},
                {"base_dn", "dc=corp,dc=example"},
                {"ldap_domain", "corp"},
                {"login_attributes", "uid"},
                {"group_attributes", "member,memberUid"}});
}

std::string auth_directory_ldif() {
  return R"(dn: dc=corp,dc=example
objectClass: domain
dc: corp

dn: ou=Staff,dc=corp,dc=example
objectClass: organizationalUnit
ou: Staff

dn: ou=Groups,dc=corp,dc=example
objectClass: organizationalUnit
ou: Groups

dn: cn=Ann,ou=Staff,dc=corp,dc=example
objectClass: inetOrgPerson
cn: Ann
sn: Example
uid: ann
mail: ann@corp
userPassword: ann-secret

dn: cn=Bob,ou=Staff,dc=corp,dc=example
objectClass: inetOrgPerson
cn: Bob
sn: Example
uid: bob
userPassword: bob-secret

dn: cn=Sam,ou=Staff,dc=corp,dc=example
objectClass: inetOrgPerson
cn: Sam
sn: Example
uid: sam
userPassword: sam-corp

dn: cn=Pat,ou=Staff,dc=corp,dc=example
objectClass: inetOrgPerson
cn: Pat
sn: Example
uid: pat
userPassword: pat-secret

dn: cn=Tim,ou=Staff,dc=corp,dc=example
objectClass: inetOrgPerson
cn: Tim
sn: Example
uid: tim
userPassword: tim-secret

dn: cn=Sales,ou=Groups,dc=corp,dc=example
objectClass: groupOfNames
cn: Sales
member: cn=Ann,ou=Staff,dc=corp,dc=example

dn: cn=Temps,cn=Sales,ou=Groups,dc=corp,dc=example
objectClass: groupOfNames
cn: Temps
member: cn=Tim,ou=Staff,dc=corp,dc=example

dn: ou=Partners,dc=corp,dc=example
objectClass: organizationalUnit
ou: Partners

dn: cn=Sales,ou=Partners,dc=corp,dc=example
objectClass: groupOfNames
cn: Sales
member: cn=Pat,ou=Staff,dc=corp,dc=example

dn: ou=Contractors,dc=corp,dc=example
objectClass: organizationalUnit
ou: Contractors

dn: cn=Sales,ou=Contractors,dc=corp,dc=example
objectClass: inetOrgPerson
cn: Sales
sn: Contractor
uid: sales
userPassword: sales-secret

dn: cn=Ops,ou=Groups,dc=corp,dc=example
objectClass: posixGroup
cn: Ops
gidNumber: 100
memberUid: bob

dn: dc=labs,dc=example
objectClass: domain
dc: labs

dn: ou=People,dc=labs,dc=example
objectClass: organizationalUnit
ou: People

dn: ou=Teams,dc=labs,dc=example
objectClass: organizationalUnit
ou: Teams

dn: cn=Sam,ou=People,dc=labs,dc=example
objectClass: inetOrgPerson
cn: Sam
sn: Example
uid: sam
userPassword: sam-labs
seeAlso: cn=Research,ou=Teams,dc=labs,dc=example

dn: cn=Research,ou=Teams,dc=labs,dc=example
objectClass: groupOfNames
cn: Research
member: cn=Sam,ou=People,dc=labs,dc=example
)";
}

}  // namespace qvtest
