// Which requests go on, and where to: the access and policy stages, the kinds of request a
// client may make (proxy, transparent, CONNECT, the web interface), transparent requests
// completed from their Host line, the URL commands that answer with a page, the request checks
// and the cache, the coding asked of the server, the schemes the proxy speaks, the upstream
// connection and the exchange chosen for the request. Each function that decides returns
// false once the request has been answered or refused. No lock of its own: a connection
// belongs to the worker serving it, and every section locks itself.
#pragma once

#include <string>

struct CONNECTION_T;
class Filebuf;

// Runs the access stage and answers the client with what it attached. 0 when the request ended
// here (answered) or still lacks credentials, 1 when it goes on.
int process_auth(CONNECTION_T* connection, Filebuf* body);

// Whether the request is addressed to the proxy's own web interface. A transparent request
// carrying the interface host name in its Host line becomes an absolute-form request.
bool isthis_interface_request(CONNECTION_T* connection);
// What the web interface takes: the requests above, and besides them a request for a whole
// URL whose Host line names the interface.
bool interface_request(CONNECTION_T* connection);
// The interface's own path of such a request, query included: the request's path, without the
// "/" and interface host name it starts with in the origin form. Empty for the bare prefix.
std::string interface_path(const CONNECTION_T* connection);

// The profiles of the request are evaluated again (each stage may have changed what the rules
// look at); without the profile rules only the general settings are refreshed.
void profiles_refresh(CONNECTION_T* connection);

// What follows the access stage: profiles, bypass, URL commands, redirects, the header filter.
bool request_policy_stages(CONNECTION_T* connection);
// What kind of request this client may make.
bool request_kind_allowed(CONNECTION_T* connection);
// A transparent request takes its host from the Host line (and becomes an absolute-form one).
bool transparent_complete(CONNECTION_T* connection);
// URL commands that answer with a page or change how the request is served.
bool url_command_pages(CONNECTION_T* connection);
// The request checks and the cache.
bool request_check_stages(CONNECTION_T* connection);
// What content coding to ask of the server.
void content_coding_request(CONNECTION_T* connection);
// Whether the proxy can serve the request's scheme at all.
bool protocol_supported(CONNECTION_T* connection);
// Refuses a scheme the proxy does not speak.
void bad_protocol(CONNECTION_T* connection);
// The upstream connection, unless a stored copy answers without one.
bool upstream_connect(CONNECTION_T* connection);
// Hands the request to the exchange for its kind and scheme.
void request_dispatch(CONNECTION_T* connection);
