#include "web/load_save.h"

#include <string>

#include "base/c_string.h"
#include "base/filebuf.h"
#include "config/xml.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "policy/diagnostic_page.h"

namespace {

bool web_url(std::string_view name) {
  for (std::string_view scheme : {"http://", "https://"})
    if (name.size() > scheme.size() && ascii_iequals(name.substr(0, scheme.size()), scheme))
      return true;
  return false;
}

bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name)
    if (ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
      return false;
  return true;
}

std::string directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void dialog_open(Filebuf* page) {
  page->Add(
      "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td "
      "align=\"center\">\n");
}

void dialog_close(Filebuf* page) {
  page->Add("</td></tr></table>\n");
}

void report(Filebuf* page, std::string_view text) {
  page->Add("<table class=\"bigdialog\"><tr><td>");
  page->Add(html_text(text));
  page->Add("</td></tr></table>\n");
}

void form(Filebuf* page, const CGIMap& parameters, ConfigTarget target) {
  const bool load = target == ConfigTarget::load;
  page->Add(load ? "<form action=\"load\" method=\"POST\">\n"
                 : "<form action=\"save\" method=\"POST\">\n");
  page->Add(form_token_field(parameters));
  page->Add("\n<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">");
  page->Add(load ? "Load settings" : "Save settings");
  page->Add("</td></tr>\n<tr><td>File name (in the configuration's folder");
  page->Add(load ? ", or an http:// or https:// URL" : "");
  page->Add(")</td><td><input type=\"text\" name=\"filename\" size=\"60\" value=\"");
  page->Add(html_text(base_name(options().config_file)));
  page->Add("\"></td></tr>\n");
  if (load)
    page->Add(
        "<tr><td>Replace the running rules</td><td>"
        "<label><input type=\"radio\" name=\"overwrite\" value=\"yes\" checked> yes</label> "
        "<label><input type=\"radio\" name=\"overwrite\" value=\"no\"> no, add to them</label>"
        "</td></tr>\n");
  page->Add(
      "<tr class=\"dialogfoot\"><td colspan=\"2\"><input type=\"submit\" value=\"Submit\">"
      "</td></tr>\n</table>\n</form>\n");
}

// The page: the form without a file name, else the action on the name it accepts.
void page_of(Filebuf* page, CGIMap& parameters, CONNECTION_T* c, ConfigTarget target) {
  dialog_open(page);
  const std::string& name = parameters["filename"];
  if (name.empty()) {
    form(page, parameters, target);
    dialog_close(page);
    return;
  }
  const std::string path = config_target_path(name, options().config_file, target);
  const bool load = target == ConfigTarget::load;
  if (path.empty()) {
    putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface: %s refused for the file name %s",
           client_ip(c), load ? "load" : "save", html_text(name).c_str());
    report(page, std::string("Refused: \"") + name +
                     "\" is no plain file name in the configuration's folder" +
                     (load ? " nor an http:// or https:// URL" : "") + "; nothing was changed.");
    dialog_close(page);
    return;
  }
  if (load) {
    std::string error;
    const int mode = parameters["overwrite"] == "no" ? 0 : 1;
    if (config_load(mode, path, &error) == 1) {
      report(page, "File loaded");
    } else {
      report(page, "Load failed: " + error);
    }
  } else {
    report(page, config_save(path) ? "File saved" : "Save failed");
  }
  dialog_close(page);
}

}  // namespace

std::string config_target_path(std::string_view name, std::string_view config_file,
                               ConfigTarget target) {
  if (web_url(name)) {
    if (target != ConfigTarget::load) return "";
    for (char ch : name)
      if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return "";
    return std::string(name);
  }
  if (!plain_name(name) || config_file.empty() || config_is_url(std::string(config_file)))
    return "";
  // A name with a colon would be taken for a URL by the loader.
  if (name.find(':') != std::string_view::npos) return "";
  return directory_of(config_file) + "/" + std::string(name);
}

void interface_page_load(Filebuf* page, CGIMap& parameters, CONNECTION_T* c) {
  page_of(page, parameters, c, ConfigTarget::load);
}

void interface_page_save(Filebuf* page, CGIMap& parameters, CONNECTION_T* c) {
  page_of(page, parameters, c, ConfigTarget::save);
}
