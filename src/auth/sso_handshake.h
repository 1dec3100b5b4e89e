// Connection-based sign-on towards clients (the NTLM and Negotiate schemes): the handshake that
// runs over one kept-alive client connection, first with the proxy's own Kerberos acceptor, then
// relayed to the outside authentication service. Everything here runs on the connection's
// worker thread and touches only that connection; no lock.
//
// A handshake is bounded: it sends at most SSO_HANDSHAKE_LEGS_MAX challenges and ends within
// the connection's time-out from its start, whichever comes first. Past either it ends with the
// access stage's 407 and the client connection is closed, so no client holds a worker by
// dragging a handshake out.
#pragma once

struct CONNECTION_T;

// NTLM needs one challenge, Kerberos one or two; more is a client (or service) going in circles.
constexpr int SSO_HANDSHAKE_LEGS_MAX = 4;
// The largest request body a challenged request may carry; it is read and dropped so that the
// connection stays usable for the next leg. A larger (or chunked) one ends the handshake.
constexpr int SSO_LEG_BODY_MAX = 65536;

// Runs the handshake for a request whose credentials use NTLM or Negotiate. 200 when the user
// is proven (the connection's auth_user is set and its handshake is complete), else 407.
int ntlm_communicate(CONNECTION_T* connection, char* credentials);

// One challenge leg: sends the pending challenge (negotiate_data) in a 401 or 407 with an empty
// body, discards a body the request announced, and reads the client's next request head, which
// replaces the connection's. 0 when a next head with credentials arrived, else -1 (the
// connection is then not kept alive); -1 too when the handshake's legs or time are spent.
int send_auth_request_to_client(CONNECTION_T* connection);
