// Connection-based sign-on towards clients (the NTLM and Negotiate schemes): the handshake that
// runs over one kept-alive client connection, first with the proxy's own Kerberos acceptor, then
// relayed to the outside authentication service. Everything here runs on the connection's
// worker thread and touches only that connection; no lock.
//
// The challenge legs and their bounds are the challenge_leg unit's, shared with the acceptor.
#pragma once

struct CONNECTION_T;

// Runs the handshake for a request whose credentials use NTLM or Negotiate. 200 when the user
// is proven (the connection's auth_user is set and its handshake is complete), else 407.
int ntlm_communicate(CONNECTION_T* connection, char* credentials);
