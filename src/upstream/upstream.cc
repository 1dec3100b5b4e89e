#include "upstream/upstream.h"

#include <chrono>

#include "config/xml.h"
#include "core/signals.h"
#include "upstream/icp_server.h"

namespace {

// Long enough for a reply in flight to be sent; the thread wakes at once otherwise.
constexpr std::chrono::milliseconds kIcpStopDeadline{2000};

}  // namespace

void upstream_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  startup_configure.add(+[] { icp_server_start(); });
  signals_on_stop(StopStep::listeners, [] { icp_server_stop(kIcpStopDeadline); });
}
