#include "auth/auth.h"

#include "auth/basic_auth.h"
#include "auth/ldap_profile.h"
#include "config/xml.h"
#include "core/stages.h"

void auth_install() {
  section_register("ldap", [] { ldap_section = new LdapSection(); });
  stage_add<Stage::parent_challenge>(proxy_authenticate);
}
