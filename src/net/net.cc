#include "net/net.h"

#include <string>
#include <vector>

#include "config/general.h"
#include "config/section.h"
#include "config/xml.h"
#include "core/log.h"
#include "net/network.h"
#include "net/ssl.h"

namespace {

// Certificates of upstream TLS servers are always verified against the system trust store; the
// configuration may add a CA file and name hosts (internal servers with self-signed
// certificates) for which verification is skipped.
void tls_settings_apply() {
  if (general_section == nullptr) return;
  const std::string ca_file = general_section->tls_ca_file_get();
  if (!ssl_set_ca_file(ca_file))
    putlog(LOG_ERROR | LOG_NETWORK, "general section: unable to load TLS CA file %s",
           ca_file.c_str());
  const StringList hosts = general_section->tls_noverify_hosts_get();
  ssl_set_noverify_hosts(std::vector<std::string>(hosts.begin(), hosts.end()));
}

}  // namespace

void net_install() {
  section_register("network", [] { network_section = new NetworkSection(); });
  section_applied_subscribe("general", tls_settings_apply);
}
