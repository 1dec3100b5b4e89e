#include "config/field_table.h"

#include <algorithm>

#include "base/regexp.h"
#include "core/mem.h"

namespace {

constexpr const char* kUnit = "src/field_table";

// "STRING_LIST" rather than a number in a schema message.
const char* type_name(int type) {
  static const char* const names[] = {
      "INT",
      "UINT",
      "BOOL",
      "DOUBLE",
      "STRING",
      "MULTILINE_STRING",
      "STRING_SELECT_ONE",
      "STRING_SELECT_MANY",
      "STRING_LIST",
      "IP_RANGE_LIST",
      "PORT_RANGE_LIST",
      "STRING_RANGE",
      "INT_RANGE",
      "FILE_SIZE",
      "LONG_FILE_SIZE",
  };
  return type >= 0 && type < static_cast<int>(std::size(names)) ? names[type] : "an unknown type";
}

}  // namespace

const Field& field_named(const FieldVector& fields, std::string_view name) {
  const Field* f = field_find(fields, name);
  if (f == nullptr)
    FATAL_ASSERT(kUnit, "no field %.*s", static_cast<int>(name.size()), name.data());
  return *f;
}

Field& field_named(FieldVector& fields, std::string_view name) {
  return const_cast<Field&>(field_named(static_cast<const FieldVector&>(fields), name));
}

int64_t field_number(const Field& field) {
  switch (field.type) {
    case Field::UINT:
    case Field::FILE_SIZE:
      return field.uint_value;
    case Field::LONG_FILE_SIZE:
      return static_cast<int64_t>(field.long_value);
    default:
      return field.int_value;
  }
}

bool FieldSchema::binds(std::string_view name) const {
  return std::any_of(bindings_.begin(), bindings_.end(),
                     [name](const FieldBinding& s) { return s.name == name; });
}

std::string FieldSchema::check(const FieldVector& prototype) const {
  for (const FieldBinding& binding : bindings_) {
    const Field* f = field_find(prototype, binding.name);
    if (f == nullptr) return "field " + binding.name + " is missing";
    if (std::find(binding.types.begin(), binding.types.end(), f->type) != binding.types.end())
      continue;
    std::string wanted;
    for (int type : binding.types)
      wanted += std::string(wanted.empty() ? "" : " or ") + type_name(type);
    return "field " + binding.name + " is " + type_name(f->type) + ", the code reads " + wanted;
  }
  return "";
}

void Section::fields_bind(const std::string& where, const FieldSchema& schema) {
  const FieldVector* prototype = where == "global" ? &global_fields : nullptr;
  if (prototype == nullptr)
    if (const Subsection* sub = subsection_get(where)) prototype = &sub->fields;
  if (prototype == nullptr)
    FATAL_ASSERT(kUnit, "section.xml: section %s has no %s", name.c_str(), where.c_str());
  const std::string why = schema.check(*prototype);
  if (!why.empty())
    FATAL_ASSERT(kUnit, "section.xml: section %s, %s: %s", name.c_str(), where.c_str(),
                 why.c_str());
  bound_[where] = &schema;
}

std::string pattern_refusal(const FieldVector& fields, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const Field& field = field_named(fields, name);
    if (!field.text.empty() && rule_pattern(field.text) == nullptr)
      return "field " + field.name + ": does not compile as a regular expression";
  }
  return "";
}
