#include "policy/policy.h"

#include <cstring>

#include "config/xml.h"
#include "core/stages.h"
#include "http/connection.h"
#include "policy/access.h"
#include "policy/header_filter.h"
#include "policy/mime_filter.h"
#include "policy/profiles.h"
#include "policy/url_filter.h"

namespace {

void profiles_update(CONNECTION_T* c) {
  if (profile_section != nullptr) {
    profile_section->profiles_update(c);
  } else {
    set_general_properties(c);
  }
}

bool profiles_page(CONNECTION_T* c, const char* command) {
  if (std::strcmp(command, "profiles") != 0 && std::strcmp(command, "mimeprofiles") != 0)
    return false;
  show_profiles(c);
  return true;
}

}  // namespace

void policy_install() {
  section_register("access", [] { access_section = new AccessSection(); });
  section_register("profiles", [] { profile_section = new ProfileSection(); });
  stage_add<Stage::profiles_update>(profiles_update);
  stage_add<Stage::diagnostic_page>(profiles_page);
  stage_add<Stage::bypass>(bypass_check);
  section_register("url-filtering", [] { filter_section = new FilterSection(); });
  section_register("mime-filtering", [] { mime_section = new MimeSection(); });
  section_register("header-filtering", [] { header_section = new HeaderSection(); });
  stage_add<Stage::diagnostic_page>(filter_page);
  stage_add<Stage::diagnostic_page>(mime_page);
  stage_add<Stage::mime_check>(mime_check);
  stage_add<Stage::header_filter>(header_filter);
}
