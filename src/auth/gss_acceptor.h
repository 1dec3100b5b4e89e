// The proxy's own GSS-API acceptor for Negotiate (SPNEGO carrying Kerberos) and raw Kerberos
// tokens: the service credentials acquired at start-up from -K and the default keytab, and the
// handshake with one client. The credentials are written once by the start-up thread before
// any worker exists; every acceptor step of every thread is serialised by one mutex.
#pragma once

struct CONNECTION_T;

// Acquires the acceptor credentials for the -K principal ("GSS_C_NO_NAME": any principal in the
// keytab). 0 on success (kerberos_ready() is then true), -1 when the proxy runs without them.
int setup_gss_service_name();

// Whether the acceptor can be asked.
bool kerberos_ready();

// The Negotiate handshake with the client of `connection`, over as many challenge legs as the
// acceptor needs. 200 when the user is proven (auth_user holds the display name), else 407.
int try_kerberos_authentication(CONNECTION_T* connection);
