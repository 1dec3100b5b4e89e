// The rule elements the section tests load: a rule of a section is written with every field its
// schema lists, in that order, so a test names only the fields its case is about and the others
// stay neutral.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qvtest {

// A rule's field values by field name.
using RuleValues = std::map<std::string, std::string>;

class RuleBuilder {
 public:
  // `fields` in the section file's order; `defaults` are what a field holds unless a test gives
  // it a value (empty when not listed); `switched` fields carry an `active` attribute, on exactly
  // when the field has a value (the time fields of the sections that have them).
  explicit RuleBuilder(std::vector<std::string> fields, RuleValues defaults = {},
                       std::set<std::string> switched = {});

  // One `kind` element (allow, deny, add, profile, redirect...) with `overrides` over the
  // defaults, its texts escaped.
  std::string operator()(const std::string& kind, const RuleValues& overrides) const;
  std::string allow(const RuleValues& overrides) const { return (*this)("allow", overrides); }
  std::string deny(const RuleValues& overrides) const { return (*this)("deny", overrides); }

 private:
  std::vector<std::string> fields_;
  RuleValues defaults_;
  std::set<std::string> switched_;
};

// Parent-proxy rules of the `forward` section: every field neutral unless given (an HTTP
// parent on its default port, no ICP, all protocols).
const RuleBuilder& forward_rule_builder();

}  // namespace qvtest
