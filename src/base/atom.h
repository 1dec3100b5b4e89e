// Atom: the reference-counted base of objects shared between connections, and taking and
// dropping references. Reference counts change only under atomlock.
#pragma once

#include <mutex>

// Reference-counted base of objects shared between connections (bandwidth
// groups, statistics sets). The creator holds the first reference.
class Atom {
 public:
  Atom() = default;
  Atom(const Atom&) = delete;
  Atom& operator=(const Atom&) = delete;
  // Destroying an object that is still referenced is a fatal assertion.
  virtual ~Atom();

  // Both are called with atomlock held. New adds a reference and returns the
  // object; Delete removes one and tells whether it was the last.
  Atom* New();
  bool Delete();
  int References() const { return count; }

 private:
  int count = 1;
};

extern std::mutex atomlock;

// Takes a reference under atomlock; null is allowed and returned as is.
Atom* atom_hold(Atom* atom);
// Drops a reference under atomlock and destroys the object when it was the
// last one; null is allowed.
void atom_release(Atom* atom);
