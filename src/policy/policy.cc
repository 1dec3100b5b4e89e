#include "policy/policy.h"

#include <cstring>

#include "config/xml.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "policy/access.h"
#include "policy/cookie_filter.h"
#include "policy/header_filter.h"
#include "policy/html_stream.h"
#include "policy/keyword_filter.h"
#include "policy/mime_filter.h"
#include "policy/profiles.h"
#include "policy/redirect.h"
#include "policy/request_pages.h"
#include "policy/rewrite.h"
#include "policy/url_filter.h"

namespace {

// The policy's functions keep the answers their units and tests know; here each answer becomes
// the pipeline's verdict.
Verdict when(bool stop, Verdict verdict) {
  return stop ? verdict : Verdict::proceed;
}

Verdict profiles_update(CONNECTION_T* c) {
  if (profile_section != nullptr) {
    profile_section->profiles_update(c);
  } else {
    set_general_properties(c);
  }
  return Verdict::proceed;
}

Verdict profiles_page(CONNECTION_T* c, const char* command) {
  if (std::strcmp(command, "profiles") != 0 && std::strcmp(command, "mimeprofiles") != 0)
    return Verdict::proceed;
  show_profiles(c);
  return Verdict::answered;
}

Verdict cookies_page(CONNECTION_T* c, const char* command) {
  if (std::strcmp(command, "cookies") != 0) return Verdict::proceed;
  interface_cookies_show(c);
  return Verdict::answered;
}

Verdict redirect_rules(CONNECTION_T* c, Side side) {
  return when(redirect_section != nullptr && redirect_section->redirect_do(c, side) == 1,
              Verdict::answered);
}

void sections_register() {
  section_register("access", [] { access_section = new AccessSection(); });
  section_register("profiles", [] { profile_section = new ProfileSection(); });
  section_register("url-filtering", [] { filter_section = new FilterSection(); });
  section_register("redirect", [] { redirect_section = new RedirectSection(); });
  section_register("header-filtering", [] { header_section = new HeaderSection(); });
  section_register("mime-filtering", [] { mime_section = new MimeSection(); });
  section_register("cookies-filtering", [] { cookie_section = new CookieSection(); });
  section_register("keywords-filtering", [] { keyword_section = new KeywordSection(); });
  section_register("rewrite", [] { rewrite_section = new RewriteSection(); });
}

// In the order a request meets them; where two handlers share a phase, the first to answer
// ends it (the HTML tree view goes before the keyword scores: both answer with a page).
void request_phases_add() {
  constexpr const char* kPolicy = "policy";
  pipeline_add(Phase::profiles, kPolicy, "profile rules", profiles_update);
  pipeline_add(
      Phase::request_head, kPolicy, "rewrite client head", +[](CONNECTION_T* c, Filebuf* head) {
        rewrite_reqheader(c, head);
        return Verdict::proceed;
      });
  pipeline_add(
      Phase::access, kPolicy, "access rules", +[](CONNECTION_T* c, Filebuf* body) {
        return when(access_auth(c, body) == 1, Verdict::answered);
      });
  pipeline_add(
      Phase::request_body, kPolicy, "rewrite request body", +[](CONNECTION_T* c, Filebuf* body) {
        return when(rewrite_reqmod(c, body) == 1, Verdict::answered);
      });
  pipeline_add(
      Phase::bypass, kPolicy, "bypass command", +[](CONNECTION_T* c) {
        bypass_check(c);
        return Verdict::proceed;
      });
  pipeline_add(Phase::redirect, kPolicy, "redirect rules", redirect_rules);
  pipeline_add(
      Phase::header_filter, kPolicy, "header filter", +[](CONNECTION_T* c, Side side) {
        header_filter(c, side);
        return Verdict::proceed;
      });
  pipeline_add(Phase::url_command_page, kPolicy, "profiles page", profiles_page);
  pipeline_add(
      Phase::url_command_page, kPolicy, "filter page", +[](CONNECTION_T* c, const char* command) {
        return when(filter_page(c, command), Verdict::answered);
      });
  pipeline_add(
      Phase::url_command_page, kPolicy, "mime page", +[](CONNECTION_T* c, const char* command) {
        return when(mime_page(c, command), Verdict::answered);
      });
  pipeline_add(Phase::url_command_page, kPolicy, "cookies page", cookies_page);
  pipeline_add(
      Phase::url_command_page, kPolicy, "html tree page",
      +[](CONNECTION_T* c, const char* command) {
        return when(htmltree_page(c, command), Verdict::answered);
      });
  pipeline_add(
      Phase::url_command_page, kPolicy, "request pages", +[](CONNECTION_T* c, const char* command) {
        return when(request_page(c, command), Verdict::answered);
      });
  pipeline_add(
      Phase::request_checks, kPolicy, "url filter", +[](CONNECTION_T* c, Filebuf* body) {
        return when(filter_reqcheck(c, body) == 1, Verdict::refused);
      });
  pipeline_add(
      Phase::response_head, kPolicy, "rewrite server head", +[](CONNECTION_T* c, Filebuf* head) {
        rewrite_respheader(c, head);
        return Verdict::proceed;
      });
  pipeline_add(
      Phase::mime_check, kPolicy, "mime filter",
      +[](CONNECTION_T* c) { return when(mime_check(c) == 1, Verdict::refused); });
  pipeline_add(
      Phase::buffering, kPolicy, "keyword filter", +[](CONNECTION_T* c, Filebuf* body) {
        return when(keyword_buffcheck(c, body) == 1, Verdict::collect);
      });
  pipeline_add(
      Phase::buffering, kPolicy, "rewrite", +[](CONNECTION_T* c, Filebuf* body) {
        return when(rewrite_buffcheck(c, body) == 1, Verdict::collect);
      });
  pipeline_add(
      Phase::before_response_checks, kPolicy, "html tree", +[](CONNECTION_T* c, Filebuf* body) {
        return when(htmlstream_prerespmod(c, body) == 1, Verdict::answered);
      });
  pipeline_add(
      Phase::before_response_checks, kPolicy, "keyword scores",
      +[](CONNECTION_T* c, Filebuf* body) {
        return when(keyword_prerespmod(c, body) == 1, Verdict::answered);
      });
  pipeline_add(
      Phase::response_checks, kPolicy, "keyword filter", +[](CONNECTION_T* c, Filebuf* body) {
        return when(keyword_respcheck(c, body) == 1, Verdict::refused);
      });
  // The raw page needs the body itself, which only the body phases carry.
  pipeline_add(
      Phase::after_response_checks, kPolicy, "raw page",
      +[](CONNECTION_T* c, Filebuf* body) { return when(raw_page(c, body), Verdict::answered); });
  pipeline_add(
      Phase::response_body, kPolicy, "rewrite body", +[](CONNECTION_T* c, Filebuf* body) {
        rewrite_respmod(c, body);
        return Verdict::proceed;
      });
}

}  // namespace

void policy_install() {
  sections_register();
  request_phases_add();
  cookie_line_filter.add(cookie_filter_line);
}
