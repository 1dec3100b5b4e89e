#include "auth/gss_acceptor.h"

// Not yet set up: the handshake goes to the authentication service.
int setup_gss_service_name() {
  return -1;
}

bool kerberos_ready() {
  return false;
}

int try_kerberos_authentication(CONNECTION_T*) {
  return 407;
}
