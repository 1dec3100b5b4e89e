#include "base/atom.h"

#include "core/mem.h"

std::mutex atomlock;

Atom::~Atom() {
  if (count != 0) FATAL_ASSERT("src/atom", "destroying an object with %d references", count);
}

Atom* Atom::New() {
  ++count;
  return this;
}

bool Atom::Delete() {
  return --count == 0;
}

Atom* atom_hold(Atom* atom) {
  if (!atom) return nullptr;
  std::lock_guard<std::mutex> guard(atomlock);
  return atom->New();
}

void atom_release(Atom* atom) {
  if (!atom) return;
  bool last;
  {
    std::lock_guard<std::mutex> guard(atomlock);
    last = atom->Delete();
  }
  if (last) delete atom;
}
