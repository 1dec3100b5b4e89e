// The two messages of an exchange and the two ways bytes move between a connection's sockets,
// named so that a caller cannot mistake one for the other or read a count the wrong way round.
// Constants only: no state, no lock.
#pragma once

// Which message of the exchange: the request comes from the client, the response from the
// server.
enum class Side { request, response };

// Which way bytes move: a read takes them from the flow's source, a send puts them on its
// destination. A request body flows to the server, a response body to the client.
enum class Flow { to_client, to_server };

// The way a message's bytes travel.
constexpr Flow flow_of(Side side) {
  return side == Side::request ? Flow::to_server : Flow::to_client;
}
