#include "auth/auth.h"

#include "auth/basic_auth.h"
#include "auth/ldap_pages.h"
#include "auth/ldap_profile.h"
#include "config/xml.h"
#include "http/interface_pages.h"
#include "http/pipeline.h"

void auth_install() {
  section_register("ldap", [] { ldap_section = new LdapSection(); });
  startup_configure.add(ldap_configure);
  pipeline_add(
      Phase::parent_challenge, "auth", "parent credentials", +[](CONNECTION_T* c) {
        return proxy_authenticate(c) == 1 ? Verdict::answered : Verdict::proceed;
      });
  static bool pages_added = false;
  if (pages_added) return;
  pages_added = true;
  interface_page_add({.name = "/ldap",
                      .label = "Show LDAP Profiles",
                      .handler = interface_page_ldap,
                      .row = MenuRow::tools,
                      .subsystem = "auth"});
  interface_page_add({.name = "/password",
                      .label = "Encrypt Password",
                      .handler = interface_page_password,
                      .row = MenuRow::tools,
                      .subsystem = "auth"});
}
