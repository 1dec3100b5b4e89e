// TLS library start-up and the client side of TLS sessions: one shared client
// context (system trust store plus an optional extra CA file), verification
// of the server's certificate and host name with a per-host opt-out, and the
// handshake with a time limit.
// Locks: ssl_lock (internal) guards the shared context, the CA file name and
// the list of exempted hosts. OpenSSL 3 does its own locking for everything
// else, so sessions need no lock of ours.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

// Initialises the TLS library. Older releases of the library needed locking
// callbacks installed here; OpenSSL 3 is thread-safe by itself, so only the
// library initialisation remains. Returns 1, or 0 when it failed (logged).
int SSL_thread_setup();
// Drops the shared client context; sessions still open keep their own
// reference to it.
void SSL_thread_cleanup();

// An extra file of trusted CA certificates (PEM), added to the system trust
// store; "" for none. Returns 1 when it loaded; on failure (logged) 0, and
// the previous setting stays in force.
int ssl_set_ca_file(const std::string& path);
// The extra CA file in force ("" for none); other TLS clients of the proxy (the directory
// connections) trust the same authorities.
std::string ssl_ca_file_get();
// Why a server certificate (DER) would not be accepted for `host` under the trust store and
// CA file in force: OpenSSL's verification error text, or "" when it would be. For telling an
// administrator what is wrong with a server that another TLS library refused.
std::string ssl_certificate_problem(std::string_view der, const char* host);

// Host names whose server certificates are not verified. An entry "*.name"
// exempts every host below name (not name itself). Names compare without
// regard to case or a trailing dot. Empty (the default): verify every host.
void ssl_set_noverify_hosts(std::vector<std::string> hosts);
// Whether the certificate of `host` is to be verified.
bool ssl_verify_wanted(const char* host);

// A client session bound to fd, ready to connect to host: server name sent
// (for names, not address literals) and the certificate checked for host
// unless exempted. *ctx receives a reference to the context used (free it
// with SSL_CTX_free). Null on failure (logged); a host to verify is required.
SSL* ssl_client_new(int fd, const char* host, SSL_CTX** ctx);
// Runs the handshake of a session from ssl_client_new in non-blocking mode,
// giving up after timeout_s seconds. 1 on success; 0 on failure, logged with
// its reason (a refused certificate names the verification error).
int ssl_client_handshake(SSL* ssl, const char* host, int timeout_s);

// Logs and clears the TLS library's queued errors of this thread.
void ssl_log_errors(const char* where);
