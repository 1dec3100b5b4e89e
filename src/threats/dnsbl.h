// The DNS blacklist: the `dnsbl` section, whose request check looks the request's domain up
// under a blacklist zone and refuses the request when the answer is one of the `listed`
// addresses. The section's read/write lock guards its fields; the values a request reads are
// published whole (Published) on every update and read without the lock, which is never held
// across the lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/section.h"
#include "config/values.h"

struct CONNECTION_T;

struct DnsblSettings {
  bool enabled = false;
  std::string template_name;  // empty: "blocked"
  std::string zone;           // empty: no lookups
  IpRangeList listed;         // empty: no lookups (an empty range list would match anything)
  bool fail_open = false;     // a lookup that got no answer lets the request pass
};

class DnsblSection : public Section {
 public:
  DnsblSection();
  void update() override REQUIRES(this);

  // Looks the request's domain up and, when the answer is listed, answers the client with the
  // block page (a real 403, its access record the refusal's); when the lookup got no answer,
  // with the "uncheckable" page (503) unless the section fails open. True when it refused.
  bool check_and_block(CONNECTION_T* connection);

 private:
  Published<DnsblSettings> settings_;
};

extern DnsblSection* dnsbl_section;

// The domain a blacklist is asked about: the host's last two labels (a final dot dropped
// first), or the whole host when it has fewer.
std::string_view dnsbl_domain(std::string_view host);
// The name to resolve for `host` under `zone`: "domain.zone", or nothing when that cannot be
// a DNS name (the host or the zone holds characters a name may not, or it is too long).
std::optional<std::string> dnsbl_query_name(std::string_view host, std::string_view zone);

// Registers the section and its request check.
void dnsbl_install();
