#include "upstream/upstream.h"

void upstream_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
}
