#include "rule_builder.h"

#include <pugixml.hpp>
#include <sstream>
#include <utility>

namespace qvtest {

RuleBuilder::RuleBuilder(std::vector<std::string> fields, RuleValues defaults,
                         std::set<std::string> switched)
    : fields_(std::move(fields)), defaults_(std::move(defaults)), switched_(std::move(switched)) {}

std::string RuleBuilder::operator()(const std::string& kind, const RuleValues& overrides) const {
  RuleValues values = defaults_;
  for (const auto& [name, value] : overrides) values[name] = value;
  pugi::xml_document doc;
  pugi::xml_node rule = doc.append_child(kind.c_str());
  for (const std::string& name : fields_) {
    const std::string& value = values[name];
    pugi::xml_node field = rule.append_child(name.c_str());
    if (switched_.count(name) != 0)
      field.append_attribute("active").set_value(value.empty() ? "false" : "true");
    field.text().set(value.c_str());
  }
  std::ostringstream out;
  rule.print(out, "", pugi::format_raw);
  return out.str();
}

const RuleBuilder& forward_rule_builder() {
  static const RuleBuilder builder(
      {"enabled", "comment", "groups", "profiles", "host", "user", "password", "domain", "port",
       "icp_role", "icp_port", "type", "protocols"},
      {{"enabled", "true"},
       {"port", "-1"},
       {"icp_role", "none"},
       {"icp_port", "3130"},
       {"type", "http"},
       {"protocols", "http,ftp,connect"}});
  return builder;
}

}  // namespace qvtest
