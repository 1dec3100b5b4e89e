// Connection-based sign-on towards clients (the NTLM and Negotiate schemes): the handshake that
// runs over one kept-alive client connection, first with the proxy's own Kerberos acceptor, then
// relayed to the outside authentication service. Everything here runs on the connection's
// worker thread and touches only that connection; no lock.
#pragma once

struct CONNECTION_T;

// Runs the handshake for a request whose credentials use NTLM or Negotiate. 200 when the user
// is proven (the connection's auth_user is set and its handshake is complete), else 407.
int ntlm_communicate(CONNECTION_T* connection, char* credentials);

// One challenge leg: sends the pending challenge (negotiate_data) in a 401 or 407 with an empty
// body, discards a body the request announced, and reads the client's next request head, which
// replaces the connection's. 0 when a next head with credentials arrived, else -1 (the
// connection is then not kept alive).
int send_auth_request_to_client(CONNECTION_T* connection);
