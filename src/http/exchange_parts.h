// What the files of the upstream exchange (connecting, the exchange itself, CONNECT tunnels,
// Expect: 100-continue) share among themselves; no other unit calls these. No lock: they run on
// the worker that owns the connection.
#pragma once

#include <string>

#include "http/connection.h"
#include "http/header.h"

// The request's host for the logs, or "server" before there is one.
const char* host_of(const CONNECTION_T* c);
// The page for a server that gave no answer: 504 when it stayed silent past the time-out, 502
// when it closed or reset the connection before a response head.
void no_answer(CONNECTION_T* c, HeaderGetStatus why);
// A response this proxy will not relay: the client gets 502 and the page, and the server
// connection is never reused.
void bad_response(CONNECTION_T* c, const std::string& why);
// Kind of head for the upstream: the whole URL to a parent proxy, the path to an origin server.
int request_kind(const CONNECTION_T* c);
// An interim answer (1xx) that announces the final one on the same connection.
bool interim_response(int code);
// Sends the connection's interim response head on to the client, where it can take one.
void interim_forward(CONNECTION_T* c);
// Whether the response carries no body: a HEAD request, an interim answer, 204 and 304.
bool no_body_expected(const CONNECTION_T* c);
