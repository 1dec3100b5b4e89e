#include "auth/ldap_names.h"

#include <ldap.h>

#include <algorithm>
#include <cstdio>

#include "base/c_string.h"

void split_login(const char* name, std::string* login, std::string* domain) {
  const std::string text(name);
  size_t at = text.find('@');
  if (at != std::string::npos) {
    *login = text.substr(0, at);
    *domain = text.substr(at + 1);
    return;
  }
  size_t backslash = text.find('\\');
  if (backslash != std::string::npos) {
    *login = text.substr(backslash + 1);
    *domain = text.substr(0, backslash);
    return;
  }
  *login = text;
  domain->clear();
}

std::string get_user_domain(const char* name) {
  if (name == nullptr) return "";
  const std::string text(name);
  size_t at = text.find('@');
  if (at != std::string::npos) return text.substr(at + 1);
  size_t backslash = text.find('\\');
  if (backslash != std::string::npos) return text.substr(0, backslash);
  if (text.find(',') != std::string::npos) {
    const std::string lower = ascii_lowered(text);
    size_t dc = lower.find("dc=");
    if (dc != std::string::npos) return text.substr(dc);
  }
  return "";
}

StringList dn_components(const char* dn) {
  StringList out;
  LDAPDN parsed = nullptr;
  if (dn == nullptr || *dn == '\0' || ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS)
    return out;
  for (int i = 0; parsed != nullptr && parsed[i] != nullptr; ++i) {
    char* text = nullptr;
    if (ldap_rdn2str(parsed[i], &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) == LDAP_SUCCESS &&
        text != nullptr)
      out.push_back(text);
    ldap_memfree(text);
  }
  ldap_dnfree(parsed);
  return out;
}

StringList ldap_group_names(const char* group_dn) {
  const StringList components = dn_components(group_dn);
  StringList names;
  if (components.empty()) return names;
  std::string whole;
  for (const std::string& component : components) whole += (whole.empty() ? "" : ";") + component;
  profile_add(names, components.front(), false);
  profile_add(names, whole, false);
  return names;
}

std::string ldap_filter_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      char code[4];
      std::snprintf(code, sizeof code, "\\%02x", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ldap_user_filter(const LdapAuth& e, const std::vector<std::string>& names) {
  std::string alternatives;
  for (const std::string& attribute : e.login_attributes) {
    if (names.empty()) {
      alternatives += "(" + attribute + "=*)";
      continue;
    }
    for (const std::string& name : names)
      alternatives += "(" + attribute + "=" + ldap_filter_escape(name) + ")";
  }
  // Without a filter of its own the alternatives stand alone: "((|...))" is no filter.
  if (e.user_filter.empty()) return "(|" + alternatives + ")";
  return "(" + e.user_filter + "(|" + alternatives + "))";
}

std::vector<std::string> ldap_search_names(const char* user) {
  std::vector<std::string> names{user};
  std::string login, domain;
  split_login(user, &login, &domain);
  if (!domain.empty()) {
    for (std::string name : {login, login + "@" + domain})
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::string group_search_filter(const LdapAuth& e, const std::vector<LdapUser>& users,
                                bool one_user) {
  std::string base = e.group_filter;
  if (base.empty() || base.front() != '(') base = "(" + base + ")";
  if (!one_user || users.empty()) return base;
  std::string members;
  for (const std::string& attribute : e.group_attributes) {
    for (const LdapUser& u : users) {
      members += "(" + attribute + "=" + ldap_filter_escape(u.dn) + ")";
      members += "(" + attribute + "=" + ldap_filter_escape(u.login) + ")";
    }
  }
  return "(&" + base + "(|" + members + "))";
}
