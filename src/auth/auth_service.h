// The outside authentication service that NTLM and other sign-on handshakes the proxy cannot
// verify itself are relayed to: where it is (set by the access section), the connection to it
// (one per handshake, in the connection's `auth_service` slot), one exchange, and the reading of
// its answers. The endpoint is guarded by its own mutex; everything else runs on the worker of
// the one client connection it serves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct CONNECTION_T;

// The default host is a single label no public DNS will ever answer for, so a proxy that has not
// been told where its service is does not send its clients' tokens anywhere; a site names the
// service in its own DNS or hosts file (a name under .invalid could never be made to resolve).
inline constexpr char AUTH_SERVICE_HOST_DEFAULT[] = "quorvelin-auth";
constexpr int AUTH_SERVICE_PORT_DEFAULT = 8080;
constexpr int AUTH_SERVICE_CONNECT_TIMEOUT = 10;
// The largest body of a challenge answer read off the service connection to reach its next
// answer; a longer one ends the handshake.
constexpr size_t AUTH_SERVICE_BODY_MAX = 65536;

struct AuthServiceEndpoint {
  std::string host = AUTH_SERVICE_HOST_DEFAULT;
  int port = AUTH_SERVICE_PORT_DEFAULT;
};

// Where the service is; an empty host or a port outside 1..65535 falls back to the default.
void auth_service_configure(std::string host, int port);
AuthServiceEndpoint auth_service_endpoint();

// What an answer head of the service says.
enum class AuthServiceVerdict {
  corrupted,      // not an HTTP response head at all
  authenticated,  // 200: `value` is the proven user name
  challenge,      // 407 on a kept-alive connection: `value` goes to the client as is
  failure,        // anything else, among them a user name that cannot be believed
};

struct AuthServiceAnswer {
  AuthServiceVerdict verdict = AuthServiceVerdict::corrupted;
  int status = 0;
  std::string value;     // the Proxy-Authenticate value
  std::string location;  // the Location value: the user's directory data changed
  size_t body_length = 0;
};

// Reads an answer head (bytes as they came off the socket). A user name is believed only when it
// is not empty, holds no control character and is at most BASIC_FIELD_MAX bytes long; a
// challenge only when it is not empty and its body can be skipped (a length of at most
// AUTH_SERVICE_BODY_MAX, not chunked).
AuthServiceAnswer auth_service_answer_parse(std::string_view head);

// Opens the service connection unless one is open: 0, or -1 after logging (the host does not
// resolve, refuses, or does not answer within AUTH_SERVICE_CONNECT_TIMEOUT seconds); -3 when the
// host does not resolve.
int make_new_httpauth_socket(CONNECTION_T* connection);
// Sends what is queued on the service connection and drops unread bytes, so that the next
// answer read is the one to the next request.
void flush_httpauth_socket(CONNECTION_T* connection);
void close_httpauth_socket(CONNECTION_T* connection);

// One exchange: the client's credentials to the service and its answer read. 200 (the user is
// proven: auth_user set, ntlm_state complete), 407 (negotiate_data holds the challenge for the
// client) or 500 (the service failed; the handshake ends).
int validate_auth_tracking(CONNECTION_T* connection);
