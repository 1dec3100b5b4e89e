// An authentication service for sign-on tests: an HTTP server on 127.0.0.1 that speaks the
// exchange the proxy relays NTLM handshakes to (the client's credentials arrive in
// Proxy-Authorization; a negotiate message is answered 407 with a challenge on the kept-alive
// connection, a right authenticate message 200 with the user name in Proxy-Authenticate) and
// checks the answers against one fixed test account. Other behaviours stand in for services that
// fail. `mutex_` guards the behaviour and the per-connection handshakes; handlers run on the
// server's connection threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ntlm_verify.h"
#include "origin_server.h"

namespace qvtest {

class NtlmAuthService {
 public:
  enum class Behaviour {
    verify,             // the real exchange against the account
    garbage,            // bytes that are no HTTP answer, then the connection closes
    endless_challenge,  // every request gets another challenge, never a verdict
  };

  explicit NtlmAuthService(NtlmAccount account);

  int port() const { return server_.port(); }
  void behave(Behaviour behaviour);
  // Sent as Location with a successful answer: the user's directory data changed.
  void location_on_success(std::string value);
  // Every request the proxy sent, oldest first.
  std::vector<OriginRequest> requests() const { return server_.requests(); }

 private:
  OriginResponse answer(const OriginRequest& request);

  const NtlmAccount account_;
  mutable std::mutex mutex_;
  Behaviour behaviour_ = Behaviour::verify;
  std::string location_;
  // One handshake per connection from the proxy, as the proxy opens one per handshake.
  std::map<int, std::unique_ptr<NtlmVerifier>> handshakes_;
  OriginServer server_;
};

}  // namespace qvtest
