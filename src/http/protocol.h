// The protocol registry `protocols`: handlers that take over a whole request for a URL
// scheme, consulted before the built-in protocols.
// No lock: entries are added only by the start-up thread before any worker exists, and the
// list is only read afterwards.
#pragma once

#include <string>

#include "core/registry.h"

struct CONNECTION_T;

using protocol_fn = int (*)(CONNECTION_T*);

struct Protocol {
  std::string name;  // scheme, compared exactly (case matters)
  protocol_fn function;
};

class Protocols : public Registry<Protocol, &Protocol::name> {
 public:
  // Appends the handler for `name`; 0 when the handler is already registered (under any
  // name) or is null, else 1.
  int Add(protocol_fn function, std::string name);
  // 1 when the handler's entry was found and removed, else 0.
  int Remove(protocol_fn function);
  // Calls the first handler registered under exactly `name` and returns its result; -1 when
  // there is none, so that the caller falls back to its built-in protocols.
  int Execute(const std::string& name, CONNECTION_T* connection) const;
};

extern Protocols protocols;
