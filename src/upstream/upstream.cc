#include "upstream/upstream.h"

#include "upstream/ftp_gateway.h"

void upstream_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  ftp_gateway_install();
}
