#include "auth/auth.h"

#include "auth/basic_auth.h"
#include "auth/ldap_profile.h"
#include "config/xml.h"
#include "http/pipeline.h"

void auth_install() {
  section_register("ldap", [] { ldap_section = new LdapSection(); });
  startup_configure.add(ldap_configure);
  pipeline_add(
      Phase::parent_challenge, "auth", "parent credentials", +[](CONNECTION_T* c) {
        return proxy_authenticate(c) == 1 ? Verdict::answered : Verdict::proceed;
      });
}
