// Debian's slapd as a directory server of the test's own: started on free loopback ports with
// a configuration, schema set and temporary database made for it, loaded with the test's
// entries, and stopped with the object. With TLS it also listens with ldaps and offers StartTLS
// on the plain port, under a certificate from a test CA. Its operation log (the stats level)
// lets a test count binds and searches.
#pragma once

#include <memory>
#include <pugixml.hpp>
#include <string>

#include "harness.h"

namespace qvtest {

class SlapdServer {
 public:
  static constexpr const char* kSuffix = "dc=example";
  static constexpr const char* kAdminDn = "cn=admin,dc=example";
  static constexpr const char* kAdminPassword = "admin-secret";

  // `ldif`: entries below the suffix (the suffix entry itself is made here). Throws when the
  // server cannot be set up or does not start listening.
  explicit SlapdServer(const std::string& ldif, bool tls = false);
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  int port() const { return port_; }  // ldap:// (and StartTLS with tls)
  // ldaps:// on 127.0.0.1 and on 127.0.0.2 (a name the certificate does not carry); 0 without
  // tls.
  int tls_port() const { return tls_port_; }
  const std::string& ca_file() const { return ca_file_; }

  // Binds the server has logged for this DN (compared without case).
  int binds(const std::string& dn) const;
  // Searches the server has logged.
  int searches() const;
  std::string log() const;

  // Adds the entries of `ldif` to the running server, and removes one entry, as the
  // directory's administrator; false (with the tool's words on standard error) on failure.
  bool add(const std::string& ldif) const;
  bool remove(const std::string& dn) const;

  // A server that stops answering, and one that comes back: its sockets stay open.
  void pause();
  void resume();

 private:
  int count(const std::string& needle) const;

  TempDir dir_;
  int port_ = 0;
  int tls_port_ = 0;
  std::string ca_file_;
  std::string log_file_;
  std::unique_ptr<Process> process_;
  bool paused_ = false;
};

// The directory the authentication tests share, below SlapdServer::kSuffix:
//  - domain corp (dc=corp): Ann (uid ann, mail ann@corp, password "ann-secret"), Bob (bob,
//    "bob-secret"), Sam (sam, "sam-corp"), Pat (pat, "pat-secret") and Tim (tim, "tim-secret")
//    under ou=Staff; under ou=Groups the group Sales (groupOfNames, member Ann by DN), below it
//    the group Temps (member Tim), and the group Ops (posixGroup, memberUid bob by login);
//    under ou=Partners a second group Sales (member Pat); under ou=Contractors an entry named
//    Sales (uid sales, "sales-secret") that is a member of no group;
//  - domain labs (dc=labs): Sam (sam, "sam-labs") under ou=People, whose own entry names his
//    team Research (ou=Teams) in seeAlso.
std::string auth_directory_ldif();
// Points the `ldap` section at the corp domain of that directory served on `port`: users by
// uid, groups found by a separate search (member by DN, memberUid by login).
void corp_directory_config(pugi::xml_node ldap, int port);

}  // namespace qvtest
