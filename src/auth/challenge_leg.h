// One challenge leg of a connection-based sign-on (NTLM, Negotiate): the challenge sent to the
// client and its next request head read in place of the old one, and the budget that bounds a
// whole handshake. Used by the relay to the authentication service and by the Kerberos acceptor
// alike, so both keep to one bound. Runs on the connection's worker thread; no lock.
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

// Starts the budget of a new handshake on the connection.
void handshake_begin(CONNECTION_T* connection);
// "NTLM" or "Negotiate", after the connection's scheme, for the log.
const char* scheme_word(const CONNECTION_T* connection);

// One challenge leg: sends the pending challenge (negotiate_data) in a 401 or 407 with an empty
// body, discards a body the request announced, and reads the client's next request head, which
// replaces the connection's. 0 when a next head with credentials arrived, else -1 (the
// connection is then not kept alive); -1 too when the handshake's legs or time are spent.
int send_auth_request_to_client(CONNECTION_T* connection);
