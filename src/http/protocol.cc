#include "http/protocol.h"

#include <algorithm>

Protocols protocols;

int Protocols::Add(protocol_fn function, std::string name) {
  if (function == nullptr) return 0;
  auto same = [function](const Protocol& p) { return p.function == function; };
  if (std::any_of(list_.begin(), list_.end(), same)) return 0;
  list_.push_back(Protocol{std::move(name), function});
  return 1;
}

int Protocols::Remove(protocol_fn function) {
  auto it = std::find_if(list_.begin(), list_.end(),
                         [function](const Protocol& p) { return p.function == function; });
  if (it == list_.end()) return 0;
  list_.erase(it);
  return 1;
}

int Protocols::Execute(const std::string& name, CONNECTION_T* connection) const {
  for (const Protocol& p : list_)
    if (p.name == name) return p.function(connection);
  return -1;
}
