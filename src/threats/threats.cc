#include "threats/threats.h"

#include "threats/url_blacklist.h"
#include "threats/url_blacklist_page.h"

void threats_install() {
  url_blacklist_install();
  url_blacklist_page_install();
}
