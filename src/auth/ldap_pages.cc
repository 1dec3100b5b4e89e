#include "auth/ldap_pages.h"

#include <openssl/crypto.h>

#include <string>

#include "auth/bind_password.h"
#include "auth/dn_cache.h"
#include "auth/ldap_profile.h"
#include "base/c_string.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "base/secret_equals.h"

namespace {}  // namespace

void interface_page_ldap(Filebuf* page, CGIMap& parameters, CONNECTION_T*) {
  page->Add(
      "<form action=\"ldap\" method=\"POST\">\n"
      "<table class=\"dialog\">\n<tr><th>Enter the Login Attributes to identify DN</th></tr>\n"
      "<tr><td><input type=\"text\" name=\"upn\" size=\"60\" value=\"");
  page->Add(html_text(parameters["upn"]));
  page->Add(
      "\"><input type=\"hidden\" name=\"show\" value=\"yes\">"
      "<input type=\"submit\" value=\"Show\"></td></tr>\n</table>\n</form>\n");
  if (parameters["show"].empty()) return;

  ReadLock guard(dn_cache_lock);
  size_t total = 0;
  std::string rows;
  bool odd = false;
  if (dn_cache) {
    for (const auto& chain : dn_cache->buckets) {
      for (const DN_CACHE_ENTRY& e : chain) {
        ++total;
        rows += std::string("<tr class=\"") + (odd ? "listodd" : "listeven") + "\"><td>" +
                html_text(e.login) + "</td><td>" + html_text(e.domain) + "</td>";
        for (const std::string& p : e.profiles) rows += "<td>" + html_text(p) + "</td>";
        rows += "</tr>\n";
        odd = !odd;
      }
    }
  }
  page->Addf(
      "<table class=\"list\">\n<tr><th colspan=\"3\">Total Entries Discovered: %zu</th></tr>\n",
      total);
  page->Add(rows);
  page->Add("</table>\n");

  const StringList names(parameters["upn"], ',');
  if (names.empty()) return;
  page->Add(
      "<table class=\"list\">\n<tr><th>Login Attribute</th><th>LDAP Domain</th>"
      "<th>LDAP Profiles</th></tr>\n");
  odd = false;
  for (const std::string& raw : names) {
    const std::string name = [&raw] {
      size_t first = raw.find_first_not_of(" \t");
      if (first == std::string::npos) return std::string();
      return raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
    }();
    if (name.empty()) continue;
    const DN_CACHE_ENTRY* e = dn_cache_find(dn_cache.get(), name.c_str());
    page->Addf("<tr class=\"%s\"><td>%s</td>", odd ? "listodd" : "listeven",
               html_text(name).c_str());
    if (e == nullptr) {
      page->Add("<td>No matching Domain</td><td>No matching groups</td></tr>\n");
    } else {
      std::string joined;
      for (const std::string& p : e->profiles) joined += (joined.empty() ? "" : ", ") + p;
      page->Add("<td>" + html_text(e->domain) + "</td><td>" + html_text(joined) + "</td></tr>\n");
    }
    odd = !odd;
  }
  page->Add("</table>\n");
}

void interface_page_password(Filebuf* page, CGIMap& parameters, CONNECTION_T*) {
  page->Add("<table class=\"bigdialog\">\n<tr><th>Generate Encrypted Password</th></tr>\n");
  std::string& first = parameters["scode"];
  std::string& second = parameters["scode1"];
  if (first.empty() || second.empty()) {
    page->Add(
        "<tr><td><form action=\"password\" method=\"POST\">\n"
        "Password To Encrypt: <input type=\"password\" name=\"scode\"><br>\n"
        "Re-enter the Password: <input type=\"password\" name=\"scode1\"><br>\n"
        "<input type=\"submit\" value=\"Encrypt\">\n</form></td></tr>\n</table>\n");
    return;
  }
  std::string key;
  if (secret_equals(first, second)) {
    if (ldap_section != nullptr && ldap_section->key_get(&key)) {
      page->Add("<tr class=\"listeven\"><td>" + html_text(bind_password_protect(first, key)) +
                "</td></tr>\n");
    } else {
      page->Add(
          "<tr class=\"listeven\"><td>No key to protect passwords with: see the log.</td></tr>\n");
    }
  } else {
    page->Add(
        "<tr><td>The Entered <font><B>\"Password\"</b></font> and the <font><B>\"Confirm "
        "Password\"</b></font> fields do not match or, are empty.<BR><a "
        "href=\"/password\">Click here to try again.</a>\n</td></tr>\n");
  }
  page->Add("</table>\n");
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(first.data(), first.size());
  OPENSSL_cleanse(second.data(), second.size());
}
