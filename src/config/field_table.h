// A section's fields as its code reads them, bound by name: one declarative table per part of a
// section (its global fields, each kind of item) lists the field names of section.xml, the type
// each must have and where its converted value goes in the record the section builds. The table
// is checked against the schema when the section is built, so the code and section.xml cannot
// silently disagree, and it is the one place a field the code reads is added. The tables are
// immutable after construction and carry no lock; the records they fill belong to their sections.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/section.h"
#include "config/values.h"

// field_find (section.h) for a field the section's table binds (so the schema has it): a fatal
// assertion when it is missing, which the table check rules out.
const Field& field_named(const FieldVector& fields, std::string_view name);
Field& field_named(FieldVector& fields, std::string_view name);

// A converted numeric value as the field's type stores it (BOOL, INT and the selections in the
// int value, UINT and FILE_SIZE in the 32-bit unsigned one, LONG_FILE_SIZE in the 64-bit one).
int64_t field_number(const Field& field);

// The refusal (Section::item_refusal) of a rule whose pattern fields, named in `names`, hold a
// text that does not compile as the rules compile it (rule_pattern): "field NAME: does not
// compile as a regular expression" for the first such field, "" when each is empty or compiles.
// A pattern that does not compile would otherwise leave its condition out of the rule.
std::string pattern_refusal(const FieldVector& fields, std::initializer_list<const char*> names);

// A whole number the schema may write as any of the 32-bit number types.
inline const std::vector<int> kFieldNumber = {Field::INT, Field::UINT, Field::FILE_SIZE};

// One binding without its destination: what a schema editor or a check needs to know.
struct FieldBinding {
  std::string name;
  std::vector<int> types;  // the types the code accepts for it
};

// The bindings of one part of a section, without the record type.
class FieldSchema {
 public:
  const std::vector<FieldBinding>& bindings() const { return bindings_; }
  bool binds(std::string_view name) const;
  // "" when every bound name is in `prototype` with an accepted type; else the first mismatch,
  // naming the field (the caller adds the section and part).
  std::string check(const FieldVector& prototype) const;

 protected:
  std::vector<FieldBinding> bindings_;
};

template <class Record>
class FieldTable : public FieldSchema {
 public:
  using Store = std::function<void(Record&, const Field&)>;

  struct Entry {
    std::string name;
    std::vector<int> types;
    Store store;  // null: the section reads the field itself (field_named)

    // The converted value goes straight into `member`, as its C++ type reads the field.
    template <class T>
    Entry(std::string name, std::vector<int> types, T Record::*member)
        : name(std::move(name)),
          types(std::move(types)),
          store([member](Record& r, const Field& f) { r.*member = value_of<T>(f); }) {}
    template <class T>
    Entry(std::string name, int type, T Record::*member)
        : Entry(std::move(name), std::vector<int>{type}, member) {}
    Entry(std::string name, std::vector<int> types, Store store = nullptr)
        : name(std::move(name)), types(std::move(types)), store(std::move(store)) {}
    Entry(std::string name, int type, Store store = nullptr)
        : Entry(std::move(name), std::vector<int>{type}, std::move(store)) {}
  };

  FieldTable(std::initializer_list<Entry> entries) : entries_(entries) {
    for (const Entry& e : entries_) bindings_.push_back({e.name, e.types});
  }

  // Stores every bound field of `fields` into `record`; fields the schema lacks (ruled out by
  // check) are skipped.
  void fill(Record& record, const FieldVector& fields) const {
    for (const Entry& e : entries_) {
      if (!e.store) continue;
      if (const Field* f = field_find(fields, e.name)) e.store(record, *f);
    }
  }

 private:
  template <class T>
  static T value_of(const Field& f) {
    if constexpr (std::is_same_v<T, bool>) {
      return f.int_value != 0;
    } else if constexpr (std::is_same_v<T, double>) {
      return f.double_value;
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
      // A selection's index becomes the enum the rule keeps it as.
      return static_cast<T>(field_number(f));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return f.text;
    } else if constexpr (std::is_same_v<T, StringList>) {
      return f.string_list;
    } else if constexpr (std::is_same_v<T, IpRangeList>) {
      return f.ip_ranges;
    } else if constexpr (std::is_same_v<T, PortRangeList>) {
      return f.port_ranges;
    } else {
      static_assert(std::is_same_v<T, void>, "no direct reading for this member type");
    }
  }

  std::vector<Entry> entries_;
};

// The table of a part whose fields the section reads itself, through field_named.
struct NoRecord {};
using FieldAccessors = FieldTable<NoRecord>;
