#include "config/config.h"

#include "config/general.h"
#include "config/xml.h"

void config_install() {
  section_register("general", [] { general_section = new GeneralSection(); });
  section_register("ftp", [] { ftp_section = new FtpSection(); });
}
