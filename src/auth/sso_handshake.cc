#include "auth/sso_handshake.h"

// Not yet able to finish a handshake: every attempt is challenged again.
int ntlm_communicate(CONNECTION_T*, char*) {
  return 407;
}

int send_auth_request_to_client(CONNECTION_T*) {
  return -1;
}
