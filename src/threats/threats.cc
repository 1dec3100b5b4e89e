#include "threats/threats.h"

#include "config/xml.h"
#include "core/global.h"
#include "core/timers.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "threats/clamav_pool.h"
#include "threats/clamav_section.h"
#include "threats/dnsbl.h"
#include "threats/site_category.h"
#include "threats/url_blacklist.h"
#include "threats/url_blacklist_page.h"

namespace {

constexpr int kRepeat = 1;

void clamav_install() {
  section_register("clamav", [] { clamav_section = new ClamavSection(); });
  pipeline_add(
      Phase::buffering, "threats", "antivirus", +[](CONNECTION_T* c, Filebuf*) {
        return clamav_check_match(c) ? Verdict::collect : Verdict::proceed;
      });
  pipeline_add(
      Phase::response_checks, "threats", "antivirus", +[](CONNECTION_T* c, Filebuf* body) {
        return clamav_check_and_block(c, body) ? Verdict::refused : Verdict::proceed;
      });
  unread_body_refused.add(clamav_unread_refused);
  startup_configure.add(+[] {
    if (global.timers != nullptr)
      timers_add(global.timers, static_cast<int>(CLAMAV_POOL_IDLE), kRepeat, clamav_pool_cleanup,
                 nullptr);
  });
}

}  // namespace

void threats_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  clamav_install();
  dnsbl_install();
  site_category_install();
  url_blacklist_install();
  url_blacklist_page_install();
}
