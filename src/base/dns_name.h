// What may be put to a resolver as a name: the checks every lookup built from a request's host
// passes first, so that text a client chose never reaches a DNS query unless it can be a name.
// No shared state and no locks.
#pragma once

#include <string_view>

constexpr size_t DNS_NAME_MAX = 253;  // characters of a whole name, without a final dot
constexpr size_t DNS_LABEL_MAX = 63;  // characters of one label

// True when `name` is a host name a query may carry: at most DNS_NAME_MAX characters, labels of
// 1 to DNS_LABEL_MAX letters, digits and '-', joined by single dots (no empty label, so no
// leading, trailing or doubled dot).
bool dns_name_valid(std::string_view name);
