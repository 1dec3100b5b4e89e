/*
 * Implements the parent's request handler, which the origin server calls on its connection threads
 * for every request. Handshake state is keyed by the server's connection number. A negotiate
 * message creates a verifier that waits in pending_. An authenticate message consumes it and, if
 * it checks out, records the user in proven_. Any later request on a proven connection is admitted
 * and recorded, all under mutex_.
 */
#include "ntlm_parent.h"

#include <strings.h>

#include <utility>

#include "base/base64.h"

namespace qvtest {
namespace {

OriginResponse demand(const std::string& offer) {
  OriginResponse response = OriginResponse::text(407, "proxy credentials required\n");
  response.headers.push_back({"Proxy-Authenticate", offer});
  return response;
}

// The NTLM message type a Proxy-Authorization value carries; 0 when it is not NTLM.
int message_type(const std::string& value, std::string* token) {
  // The scheme is matched without regard to case, and the token is whatever follows the five
  // bytes. Byte 8 of its decoding, just after the 8-byte signature, is the message type, so a
  // decoded token of 8 bytes or fewer yields 0.
  if (value.size() < 5 || strncasecmp(value.c_str(), "NTLM ", 5) != 0) return 0;
  *token = value.substr(5);
  std::string bytes = base64_decode(*token);
  return bytes.size() > 8 ? static_cast<unsigned char>(bytes[8]) : 0;
}

}  // namespace

NtlmParent::NtlmParent(NtlmAccount account, Behaviour behaviour)
    : account_(std::move(account)), behaviour_(behaviour) {
  server_.on_default([this](const OriginRequest& request) { return handle(request); });
}

std::vector<NtlmParent::Admitted> NtlmParent::admitted() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return admitted_;
}

int NtlmParent::refused() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return refused_;
}

std::string NtlmParent::answer_body(const std::string& user, const OriginRequest& request) {
  return "user=" + user + " request=" + request.method + " " + request.target +
         " body=" + request.body + "\n";
}

OriginResponse NtlmParent::handle(const OriginRequest& request) {
  std::lock_guard<std::mutex> hold(mutex_);
  const int connection = request.connection;
  std::string token;
  const int type = message_type(request.header("Proxy-Authorization"), &token);
  if (type == 1) {
    if (behaviour_ == Behaviour::no_challenge) return demand("Basic realm=\"parent\"");
    auto verifier = std::make_unique<NtlmVerifier>(account_);
    const std::string challenge = verifier->challenge_for(token);
    if (challenge.empty()) return demand("NTLM");
    pending_[connection] = std::move(verifier);
    return demand("NTLM " + challenge);
  }
  if (type == 3) {
    auto pending = pending_.find(connection);
    std::string user;
    const bool proven = pending != pending_.end() && pending->second->verify(token, &user);
    // The pending verifier is dropped whether or not the answer checks out, so each challenge is
    // answered at most once and a failed attempt needs a new negotiate message.
    if (pending != pending_.end()) pending_.erase(pending);
    if (!proven) {
      ++refused_;
      return demand("NTLM");
    }
    proven_[connection] = user;
  }
  auto proven = proven_.find(connection);
  if (proven == proven_.end()) return demand("NTLM");
  admitted_.push_back(
      {proven->second, request.method, request.target, request.body, request.connection});
  // A tunnel's answer has no body: what follows on the connection is the client's own traffic,
  // which this parent then answers as requests of the proven connection.
  if (request.method == "CONNECT") return OriginResponse::text(200, "");
  return OriginResponse::text(200, answer_body(proven->second, request));
}

}  // namespace qvtest
