#include "policy/policy.h"

#include <cstring>

#include "config/xml.h"
#include "core/hooks.h"
#include "core/stages.h"
#include "http/connection.h"
#include "policy/access.h"
#include "policy/cookie_filter.h"
#include "policy/header_filter.h"
#include "policy/html_stream.h"
#include "policy/keyword_filter.h"
#include "policy/mime_filter.h"
#include "policy/profiles.h"
#include "policy/redirect.h"
#include "policy/rewrite.h"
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

bool cookies_page(CONNECTION_T* c, const char* command) {
  if (std::strcmp(command, "cookies") != 0) return false;
  interface_cookies_show(c);
  return true;
}

int redirect_rules(CONNECTION_T* c, Side side) {
  return redirect_section != nullptr ? redirect_section->redirect_do(c, side) : 0;
}

}  // namespace

void policy_install() {
  section_register("access", [] { access_section = new AccessSection(); });
  section_register("profiles", [] { profile_section = new ProfileSection(); });
  stage_add<Stage::profiles_update>(profiles_update);
  stage_add<Stage::diagnostic_page>(profiles_page);
  stage_add<Stage::bypass>(bypass_check);
  // The content policy, in the order a request meets it.
  section_register("url-filtering", [] { filter_section = new FilterSection(); });
  stage_add<Stage::diagnostic_page>(filter_page);
  section_register("redirect", [] { redirect_section = new RedirectSection(); });
  stage_add<Stage::redirect>(redirect_rules);
  section_register("header-filtering", [] { header_section = new HeaderSection(); });
  stage_add<Stage::header_filter>(header_filter);
  section_register("mime-filtering", [] { mime_section = new MimeSection(); });
  stage_add<Stage::mime_check>(mime_check);
  stage_add<Stage::diagnostic_page>(mime_page);
  section_register("cookies-filtering", [] { cookie_section = new CookieSection(); });
  stage_add<Stage::cookie_filter>(cookie_filter_line);
  stage_add<Stage::diagnostic_page>(cookies_page);
  section_register("keywords-filtering", [] { keyword_section = new KeywordSection(); });
  section_register("rewrite", [] { rewrite_section = new RewriteSection(); });
  hooks.Add(htmlstream_prerespmod, HOOK_PRE_RESPCHECK);
  stage_add<Stage::diagnostic_page>(htmltree_page);
  stage_add<Stage::htmlstream_free>(htmlstream_release);
}
