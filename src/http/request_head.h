// The request head as the request handling takes it: waiting for a whole head within the
// connection's time-out, parsing it, letting the head processors rewrite it, and what the log
// and the policies read from it, among them the client address behind trusted downstream
// proxies. No lock of its own: a connection belongs to the worker serving it, and the general
// section (trusted proxies) locks itself.
#pragma once

#include <string>

struct CONNECTION_T;

struct ClientAddress {
  std::string address;
  bool forwarded = false;  // taken from X-Forwarded-For
};

// The address of the client a request comes from: the connection's peer address, unless that
// peer is one of the general section's trusted downstream proxies and the request carries
// X-Forwarded-For; then the right-most address of that header that is not itself a trusted
// proxy (the left-hand entries were written by whoever sent the request, so only what a
// trusted proxy appended can be believed). No client can claim another address by sending the
// header itself. Every policy that speaks of "the client address" uses this.
ClientAddress client_address_find(const CONNECTION_T* connection);
std::string client_address(const CONNECTION_T* connection);

// The head read, parsed, rewritten by the head processors and parsed again, its URL commands
// taken out and the profiles evaluated. False when the request ended there (refused, or the
// client stayed silent); the log record then says why.
bool request_head_stages(CONNECTION_T* connection);

// Copies the head's method, URL, user agent and referer into the log record; called again
// whenever a stage may have changed them.
void log_request_fields(CONNECTION_T* connection);
