#include "upstream/upstream.h"

#include "config/xml.h"
#include "http/pipeline.h"
#include "upstream/forward_section.h"
#include "upstream/ftp_gateway.h"

void upstream_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  section_register("forward", [] { forward_section = new ForwardSection(); });
  pipeline_add(
      Phase::forward, "upstream", "parent proxy", +[](CONNECTION_T* c) {
        forward_choose(c);
        return Verdict::proceed;
      });
  ftp_gateway_install();
}
