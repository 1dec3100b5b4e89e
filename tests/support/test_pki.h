// Certificates made at run time for test servers that speak TLS: a certificate authority of
// the test's own and a server certificate it signed for 127.0.0.1 and localhost, written as PEM
// files for the server and for the clients that are to trust it.
#pragma once

#include <string>

namespace qvtest {

struct TestPki {
  // Writes ca.pem, server.pem and server.key into `dir` (an existing directory).
  explicit TestPki(const std::string& dir);

  std::string ca_file;    // the authority's certificate: what a client trusts
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key (readable by its owner only)
};

}  // namespace qvtest
