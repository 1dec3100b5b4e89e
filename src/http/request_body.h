// The request body: whether it is read now (and within which limits) or streamed to the server
// later, the leave a client waiting on "Expect: 100-continue" needs, and the length a buffered
// body goes upstream with after the request-body processors had it. No lock: a connection
// belongs to the worker serving it, and the general section (upload buffer size) locks itself.
#pragma once

struct CONNECTION_T;
class Filebuf;

// Reads the body into the connection's postdata when it fits the upload buffer, or marks it to
// be streamed. False when the request ended here: over the upload limit, or cut short.
bool request_body_read(CONNECTION_T* connection);

// The access and authentication stage, then the request-body processors: true when the
// request may go on, false when it has been answered (or refused) here.
bool process_request(CONNECTION_T* connection, Filebuf* body);
