#include <new>

#include "mem.h"

int main() {
  std::set_new_handler(out_of_memory);
  return 0;
}
