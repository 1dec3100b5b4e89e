// A parent proxy for tests that demands NTLM: a request without credentials gets 407 with
// "Proxy-Authenticate: NTLM", a negotiate message gets a challenge, and an authenticate message
// that the account's password answers admits the connection (NTLM proves a connection, so later
// requests on it need nothing more). An admitted request is answered by the parent itself with a
// body naming the proven user and the request it got; an admitted CONNECT gets an empty 200, and
// the requests sent into that "tunnel" are answered the same way. Built on the test origin server,
// whose connection threads run the handler: `mutex_` guards the handshakes under way, the proven
// connections and the record of admitted requests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ntlm_verify.h"
#include "origin_server.h"

namespace qvtest {

class NtlmParent {
 public:
  enum class Behaviour {
    challenge,     // answers a negotiate message with an NTLM challenge
    no_challenge,  // answers it with a 407 that offers only Basic
  };
  // One request the parent admitted.
  struct Admitted {
    std::string user;  // as the authenticate message named it
    std::string method;
    std::string target;
    std::string body;
    int connection = 0;  // the server's 1-based connection number
  };

  explicit NtlmParent(NtlmAccount account, Behaviour behaviour = Behaviour::challenge);
  NtlmParent(const NtlmParent&) = delete;
  NtlmParent& operator=(const NtlmParent&) = delete;

  int port() const { return server_.port(); }
  // Every request and handshake leg as it came, oldest first.
  std::vector<OriginRequest> requests() const { return server_.requests(); }
  std::vector<Admitted> admitted() const;
  // Authenticate messages that did not answer the challenge with the account's password.
  int refused() const;
  // The body an admitted request gets.
  static std::string answer_body(const std::string& user, const OriginRequest& request);

 private:
  OriginResponse handle(const OriginRequest& request);

  const NtlmAccount account_;
  const Behaviour behaviour_;
  mutable std::mutex mutex_;
  std::map<int, std::unique_ptr<NtlmVerifier>> pending_;  // by connection: challenge sent
  std::map<int, std::string> proven_;                     // by connection: the admitted user
  std::vector<Admitted> admitted_;
  int refused_ = 0;
  OriginServer server_;  // last: its threads stop before the state above goes
};

}  // namespace qvtest
