// The NTLM client towards a parent proxy that demands NTLM: the handshake on the kept upstream
// connection with the forwarding rule's user, domain and password. It runs on the connection's
// worker and touches only that connection; the one shared thing is the NTLM library's message
// builders, which a process-wide mutex in the unit serialises.
#pragma once

struct CONNECTION_T;

// Answers a parent's 407 that offers NTLM (the connection's rheader): sends the negotiate
// message on a body-less GET leg, answers the parent's challenge, and sends the request head
// again with the authenticate message; the caller then sends any body and reads the parent's
// answer. 1 when the head went out with the authenticate message. 0 after logging "error in
// NTLM forwarding": a parent that would close after its 407 gets nothing and its 407 stays as it
// came; once the handshake has begun, the 407 stays without its body (already read off) and the
// upstream connection is not reused.
int send_ntlm_response(CONNECTION_T* connection);
