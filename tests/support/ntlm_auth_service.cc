#include "ntlm_auth_service.h"

#include <utility>

namespace qvtest {

namespace {

OriginResponse challenge(const std::string& value) {
  OriginResponse r;
  r.status = 407;
  r.headers = {{"Proxy-Authenticate", value}, {"Connection", "Keep-Alive"}};
  return r;
}

OriginResponse refusal() {
  OriginResponse r;
  r.status = 401;
  r.body = "not proven\n";
  r.keep_alive = false;
  return r;
}

}  // namespace

NtlmAuthService::NtlmAuthService(NtlmAccount account) : account_(std::move(account)) {
  server_.on_default([this](const OriginRequest& request) { return answer(request); });
}

void NtlmAuthService::behave(Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_ = behaviour;
}

void NtlmAuthService::location_on_success(std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  location_ = std::move(value);
}

OriginResponse NtlmAuthService::answer(const OriginRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (behaviour_ == Behaviour::garbage) {
    OriginResponse r;
    r.raw = "\x01\x02 certainly not HTTP\r\n\r\n";
    return r;
  }
  if (behaviour_ == Behaviour::endless_challenge) return challenge("NTLM TlRMTVNTUAACAAAA");
  const std::string credentials = request.header("Proxy-Authorization");
  if (request.path != "/authenticate" || credentials.rfind("NTLM ", 0) != 0) return refusal();
  const std::string token = credentials.substr(5);
  auto& handshake = handshakes_[request.connection];
  if (handshake == nullptr) handshake = std::make_unique<NtlmVerifier>(account_);
  // "NTLMSSP\0" and the message type 1 (negotiate) in Base64; anything else is taken for an
  // authenticate message, which asking for a challenge first would void.
  if (token.rfind("TlRMTVNTUAAB", 0) == 0) {
    const std::string type2 = handshake->challenge_for(token);
    return type2.empty() ? refusal() : challenge("NTLM " + type2);
  }
  std::string user;
  if (!handshake->verify(token, &user)) return refusal();
  OriginResponse r;
  r.headers = {{"Proxy-Authenticate", user}};
  if (!location_.empty()) r.headers.emplace_back("Location", location_);
  return r;
}

}  // namespace qvtest
