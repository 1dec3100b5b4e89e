#include "threats/threats.h"

#include "threats/url_blacklist.h"

void threats_install() {
  url_blacklist_install();
}
