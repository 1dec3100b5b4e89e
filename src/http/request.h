// Request handling: the fixed sequence of stages every client request passes through, from
// reading its head (request_head.h) and its body (request_body.h) through its admission
// (request_admission.h) to handing it to the upstream exchange, and the worker's loop over the
// requests of one client connection (keep-alive, pipelining, parking in the client pool).
// No lock of its own: a connection belongs to the worker serving it; the thread table is
// touched only through the threads unit (under threadlistlock), and every section locks itself.
// Runs the phases of the request pipeline (pipeline.h) in the order of a request's life.
#pragma once

#include "core/extension_point.h"

struct CONNECTION_T;
struct Handover;

// Serves one request of the connection. Whatever it produced is in the connection record and
// its log record; the result is of no use to the caller.
int handle_request(CONNECTION_T* connection);

// What every worker runs (the thread table's worker_loop; `first`: the CONNECTION_T to serve):
// serves the connection's requests until it is closed or parked, then waits for the next
// hand-over; returns, ending the worker, when none comes.
void process_entry(Handover* first);
// The main loop's hand-over: a connection that cannot be handed over is
// closed without a response. Index or -1.
int add_new_connection(CONNECTION_T* connection);
// Told the client id of every connection the main loop hands over (the performance log keeps
// the newest).
extern ExtensionPoint<void(unsigned id)> connection_handed;

// Seconds a worker keeps an idle client before parking it in the client pool: the busier the
// thread table (the higher the entry index), the shorter.
unsigned request_idle_wait(int thread_index);
