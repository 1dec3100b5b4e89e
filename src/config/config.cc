#include "config/config.h"

#include "base/html_escape.h"
#include "config/general.h"
#include "config/xml.h"

void config_install() {
  section_register("general", [] { general_section = new GeneralSection(); });
  section_register("ftp", [] { ftp_section = new FtpSection(); });
  // Units below the configuration model cannot ask the section for its values.
  html_line_length.add(html_linelength);
}
