#include "upstream/upstream.h"

#include <chrono>

#include "config/xml.h"
#include "core/signals.h"
#include "http/pipeline.h"
#include "upstream/forward_section.h"
#include "upstream/ftp_gateway.h"
#include "upstream/icp_server.h"

namespace {

// Long enough for a reply in flight to be sent; the thread wakes at once otherwise.
constexpr std::chrono::milliseconds kIcpStopDeadline{2000};

}  // namespace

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
  startup_configure.add(+[] { icp_server_start(); });
  signals_on_stop(StopStep::listeners, [] { icp_server_stop(kIcpStopDeadline); });
}
