// Request handling: the fixed sequence of stages every client request passes through, from
// reading its head to handing it to the upstream exchange, and the worker's loop over the
// requests of one client connection (keep-alive, pipelining, parking in the client pool).
// No lock of its own: a connection belongs to the worker serving it; the thread table is
// touched only through the threads unit (under threadlistlock), and every section locks itself.
// Runs the phases of the request pipeline (pipeline.h) in the order of a request's life.
#pragma once

#include <string>

struct CONNECTION_T;
struct Handover;
class Filebuf;

// Serves one request of the connection. Whatever it produced is in the connection record and
// its log record; the result is of no use to the caller.
int handle_request(CONNECTION_T* connection);

// The access and authentication stage, then the request-body processors: true when the
// request may go on, false when it has been answered (or refused) here.
bool process_request(CONNECTION_T* connection, Filebuf* body);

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

// Runs stage 7 and answers the client with what it attached. 0 when the request ended here
// (answered) or still lacks credentials, 1 when it goes on.
int process_auth(CONNECTION_T* connection, Filebuf* body);

// What every worker runs (the thread table's worker_loop; `first`: the CONNECTION_T to serve):
// serves the connection's requests until it is closed or parked, then waits for the next
// hand-over; returns, ending the worker, when none comes.
void process_entry(Handover* first);
// The main loop's hand-over: a connection that cannot be handed over is
// closed without a response. Index or -1.
int add_new_connection(CONNECTION_T* connection);

// Whether the request is addressed to the proxy's own web interface. A transparent request
// carrying the interface host name in its Host line becomes an absolute-form request.
bool isthis_interface_request(CONNECTION_T* connection);

// Seconds a worker keeps an idle client before parking it in the client pool: the busier the
// thread table (the higher the entry index), the shorter.
unsigned request_idle_wait(int thread_index);
