#include "auth/sso_handshake.h"

#include <string>

#include "auth/auth_service.h"
#include "auth/basic_auth.h"
#include "auth/challenge_leg.h"
#include "auth/gss_acceptor.h"
#include "core/log.h"
#include "http/connection.h"

namespace {

// The relay of the handshake to the outside service, challenge after challenge.
int service_handshake(CONNECTION_T* c) {
  const AuthServiceEndpoint where = auth_service_endpoint();
  const int opened = make_new_httpauth_socket(c);
  if (opened == -3) {
    putlog(LOG_WARNING | LOG_SECURITY,
           "[IP:%s] alternative authentication can not be attempted: %s does not resolve",
           client_ip(c), where.host.c_str());
    return 407;
  }
  if (opened != 0) return 407;
  putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] attempting alternative authentication at %s:%d",
         client_ip(c), where.host.c_str(), where.port);
  int result = 407;
  while (result == 407) {
    result = validate_auth_tracking(c);
    if (result == 407 && send_auth_request_to_client(c) != 0) break;
  }
  close_httpauth_socket(c);
  return result;
}

}  // namespace

int ntlm_communicate(CONNECTION_T* c, char*) {
  if (c == nullptr || c->header == nullptr || c->client == nullptr) return 407;
  handshake_begin(c);
  int result = 407;
  if (kerberos_ready()) {
    result = try_kerberos_authentication(c);
  } else {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] kerberos: not setup", client_ip(c));
  }
  if (result == 200 && c->ntlm_state == NtlmState::complete) {
    putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", client_ip(c), scheme_word(c),
           c->requests, c->auth_user.c_str());
    return 200;
  }
  // A client that went away or ran out of legs with the acceptor has nothing left to relay.
  if (c->keepalive == 0 && c->handshake.legs > 0) return 407;
  result = service_handshake(c);
  return result == 200 && c->ntlm_state == NtlmState::complete ? 200 : 407;
}
