#include "threats/threats.h"

#include "threats/dnsbl.h"
#include "threats/site_category.h"

void threats_install() {
  dnsbl_install();
  site_category_install();
}
