// A connection record owned by a test: the unit tests build records with connection_new and hand
// them sockets of their own, which the daemon would close in net_close and the server pool would
// take back; a test has neither, so the record's deleter closes them before freeing it.
#pragma once

#include <memory>

#include "http/connection.h"

namespace qvtest {

struct ConnectionFree {
  void operator()(CONNECTION_T* c) const;
};
using Connection = std::unique_ptr<CONNECTION_T, ConnectionFree>;

// A fresh record from connection_new, as if its client had connected from `ip` ("" leaves it
// unset).
Connection new_connection(const char* ip = "127.0.0.1");

}  // namespace qvtest
