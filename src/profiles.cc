/*
 * Decides whether a rule's profile selector accepts a connection's profile names: the first
 * selector entry found in the list decides.
 */
#include "profiles.h"

int profile_find(const StringList& have, const StringList& want) {
  if (want.empty()) return 1;
  if (have.empty()) return 0;
  bool negation_seen = false;
  for (const std::string& entry : want) {
    const bool negated = !entry.empty() && entry[0] == '!';
    negation_seen = negation_seen || negated;
    if (have.has(negated ? entry.substr(1) : entry)) return negated ? 0 : 1;
  }
  return negation_seen ? 1 : 0;
}
