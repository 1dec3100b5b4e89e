#include "http/protocol.h"

Protocols protocols;

int Protocols::Add(protocol_fn function, std::string name) {
  return Registry::Add(Protocol{std::move(name), function}) ? 1 : 0;
}

int Protocols::Remove(protocol_fn function) {
  return Registry::Remove(function) ? 1 : 0;
}

int Protocols::Execute(const std::string& name, CONNECTION_T* connection) const {
  int result = -1;
  // Only the first handler of a scheme is asked.
  ForEach(name, [&](protocol_fn f) {
    result = f(connection);
    return true;
  });
  return result;
}
