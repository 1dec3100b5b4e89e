#include "config/section.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/regexp.h"
#include "core/log.h"
#include "core/mem.h"

pugi::xml_document sectionxml;

namespace {

constexpr const char* kUnit = "src/section";

// Every schema error ends start-up through the fatal-assertion procedure,
// naming the function that met it and, on the detail line, where in
// section.xml the fault is.
[[noreturn]] void schema_error(const char* function, int line, const std::string& detail) {
  fatal_assertion(kUnit, line, function, "section.xml: %s", detail.c_str());
}

// What names a rule in a message: its comment, or in a schema without one its first text.
std::string rule_label(const FieldVector& fields) {
  if (const Field* comment = field_find(fields, "comment")) return comment->text;
  for (const Field& f : fields)
    if (f.type == Field::STRING) return f.text;
  return "";
}

// "general/global/proxy_hostname" for messages.
std::string schema_path(pugi::xml_node node) {
  std::string path;
  for (; node && node.type() == pugi::node_element; node = node.parent()) {
    if (node.parent().type() == pugi::node_document) break;  // the root adds nothing
    path = path.empty() ? std::string(node.name()) : std::string(node.name()) + "/" + path;
  }
  return path;
}

bool has_text(pugi::xml_node node) {
  return node.text().get()[0] != '\0';
}

bool is_true(const char* text) {
  return strcasecmp(text, "true") == 0;
}

// What a schema element must look like.
enum class Need {
  text,     // present and with text
  element,  // present, text may be empty
  if_any,   // may be absent; when present it must have text
};

// The text of `parent`'s child `child` checked against `need`; nullopt for
// an absent optional child.
std::optional<std::string> schema_read(pugi::xml_node parent, const char* child, Need need,
                                       const char* function, int line) {
  pugi::xml_node node = parent.child(child);
  if (!node) {
    if (need == Need::if_any) return std::nullopt;
    schema_error(function, line, schema_path(parent) + ": element " + child + " is missing");
  }
  if (need != Need::element && !has_text(node))
    schema_error(function, line, schema_path(node) + " must have a text");
  return std::string(node.text().get());
}

#define SCHEMA_READ(parent, child, need) schema_read(parent, child, need, __func__, __LINE__)

// The element children of `parent`, in order (plain loops over them keep
// __func__ naming the schema function in assertions).
std::vector<pugi::xml_node> elements_of(pugi::xml_node parent) {
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element) children.push_back(child);
  return children;
}

struct TypeName {
  const char* keyword;
  int type;
};

constexpr TypeName kTypeNames[] = {
    {"INT", Field::INT},
    {"UINT", Field::UINT},
    {"BOOL", Field::BOOL},
    {"DOUBLE", Field::DOUBLE},
    {"STRING", Field::STRING},
    {"MULTILINE_STRING", Field::MULTILINE_STRING},
    {"STRING_SELECT_ONE", Field::STRING_SELECT_ONE},
    {"STRING_SELECT_MANY", Field::STRING_SELECT_MANY},
    {"STRING_LIST", Field::STRING_LIST},
    {"IP_RANGE_LIST", Field::IP_RANGE_LIST},
    {"PORT_RANGE_LIST", Field::PORT_RANGE_LIST},
    {"STRING_RANGE", Field::STRING_RANGE},
    {"INT_RANGE", Field::INT_RANGE},
    {"FILE_SIZE", Field::FILE_SIZE},
    {"LONG_FILE_SIZE", Field::LONG_FILE_SIZE},
};

int width_of(int type) {
  switch (type) {
    case Field::STRING:
    case Field::STRING_LIST:
    case Field::IP_RANGE_LIST:
    case Field::PORT_RANGE_LIST:
      return 80;
    case Field::STRING_SELECT_ONE:
    case Field::STRING_SELECT_MANY:
    case Field::STRING_RANGE:
      return 0;
    default:
      return 20;
  }
}

}  // namespace

// ---------------------------------------------------------------- cursor --

pugi::xml_node section_select(pugi::xml_document* doc, const char* name) {
  if (doc == nullptr) FATAL_ASSERT(kUnit, "no configuration document");
  pugi::xml_node root = doc->child("quorvelin");
  if (!root) FATAL_ASSERT(kUnit, "configuration document without root element quorvelin");
  pugi::xml_node section = root.child(name);
  if (!section) throw ConfigError{};
  return section;
}

XmlElement::XmlElement(pugi::xml_document* doc, const std::string& section)
    : section_(section), node_(section_select(doc, section.c_str())) {}

XmlElement::XmlElement(pugi::xml_document* doc, const std::string& section,
                       const std::string& element)
    : section_(section),
      element_(element),
      node_(section_select(doc, section.c_str()).child(element.c_str())) {}

bool XmlElement::next() {
  if (node_) node_ = node_.next_sibling(element_.c_str());
  return full();
}

std::string XmlElement::string_read(const std::string& name) const {
  return node_.child(name.c_str()).text().get();
}

bool XmlElement::check_active(const std::string& name) const {
  pugi::xml_node child = node_.child(name.c_str());
  if (!child) throw ConfigError{};
  pugi::xml_attribute active = child.attribute("active");
  if (!active || is_true(active.value())) return true;
  if (strcasecmp(active.value(), "false") == 0) return false;
  throw ConfigError{};
}

// ----------------------------------------------------------------- Field --

Field::Field(bool enabled, std::string name, std::string comment, std::string desc,
             std::string default_text, int type, bool optional)
    : enabled(enabled),
      name(std::move(name)),
      type(type),
      comment(std::move(comment)),
      desc(std::move(desc)),
      optional(optional),
      width(width_of(type)),
      text(std::move(default_text)) {
  switch (type) {
    case INT:
      int_value = string_to_int(text);
      break;
    case UINT:
      uint_value = string_to_uint(text);
      break;
    case BOOL:
      int_value = is_true(text.c_str()) ? 1 : 0;
      break;
    case DOUBLE:
      // The default of a DOUBLE is not checked by the schema; one that
      // converts is put in force so an unloaded field behaves as its
      // default, any other leaves 0.
      try {
        double_value = string_to_double(text);
      } catch (const ConfigError&) {
        double_value = 0.0;
      }
      break;
    case INT_RANGE: {
      Couple bounds(text);
      range_min = string_to_int(bounds.first());
      range_max = string_to_int(bounds.second());
      break;
    }
    case FILE_SIZE:
      uint_value = string_to_filesize(text);
      break;
    case LONG_FILE_SIZE:
      long_value = string_to_longfilesize(text);
      break;
    default:
      break;
  }
}

Field::Field(bool enabled, std::string name, std::string comment, std::string desc,
             const StringSelectVector& options, int type, bool optional)
    : enabled(enabled),
      name(std::move(name)),
      type(type),
      comment(std::move(comment)),
      desc(std::move(desc)),
      optional(optional),
      width(width_of(type)),
      options(options),
      options2(options) {}

int Field::type_get(const std::string& keyword) {
  for (const auto& entry : kTypeNames)
    if (keyword == entry.keyword) return entry.type;
  FATAL_ASSERT(kUnit, "section.xml: unknown field type %s", keyword.c_str());
}

bool Field::is_selection(int type) {
  return type == STRING_SELECT_ONE || type == STRING_SELECT_MANY || type == STRING_RANGE;
}

std::string Field::possible_values() const {
  std::string joined;
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) joined += ",";
    joined += options[i].value;
  }
  return joined;
}

std::string Field::nature() const {
  switch (type) {
    case INT:
      return "an integer";
    case UINT:
      return "a positive integer";
    case BOOL:
      return "true or false";
    case DOUBLE:
      return "a floating point number";
    case STRING:
      return "a string";
    case MULTILINE_STRING:
      return "a multi-line string";
    case STRING_SELECT_ONE:
      return "a string among these values : " + possible_values();
    case STRING_SELECT_MANY:
      return "a list of strings among these values : " + possible_values();
    case STRING_LIST:
      return "a string list";
    case IP_RANGE_LIST:
      return "an IP range list (see manual)";
    case PORT_RANGE_LIST:
      return "a port range list (see manual)";
    case STRING_RANGE:
      return "a couple of strings among these values : " + possible_values();
    case INT_RANGE: {
      char buf[96];
      std::snprintf(buf, sizeof buf, "a couple of integers between %d and %d inclusive", range_min,
                    range_max);
      return buf;
    }
    case FILE_SIZE:
    case LONG_FILE_SIZE:
      return "a file size (for example 120, 10K, 1M)";
    default:
      return "";
  }
}

bool Field::load_checked(const XmlElement& item) {
  if (!enabled) return true;
  std::string value = item.string_read(name);
  if (optional) {
    // Decided before anything is assigned, so a missing element or a bad
    // attribute leaves the whole field as it was.
    bool in_force = item.check_active(name);
    text = std::move(value);
    active = in_force;
    if (!active) return true;
  } else {
    text = std::move(value);
  }
  return convert();
}

bool Field::convert() {
  try {
    switch (type) {
      case INT:
        int_value = string_to_int(text);
        break;
      case UINT:
        uint_value = string_to_uint(text);
        break;
      case DOUBLE:
        double_value = string_to_double(text);
        break;
      case FILE_SIZE:
        uint_value = string_to_filesize(text);
        break;
      case LONG_FILE_SIZE:
        long_value = string_to_longfilesize(text);
        break;
      case BOOL:
        if (text == "true" || text == "TRUE")
          int_value = 1;
        else if (text == "false" || text == "FALSE")
          int_value = 0;
        else
          return false;
        break;
      case STRING:
      case MULTILINE_STRING:
        break;
      case STRING_SELECT_ONE:
        for (size_t i = 0; i < options.size(); ++i) {
          options[i].selected = options[i].value == text;
          if (options[i].selected) int_value = static_cast<int>(i);
        }
        break;
      case STRING_SELECT_MANY: {
        string_list = StringList(text, ',');
        unsigned bits = 0;
        for (size_t i = 0; i < options.size(); ++i) {
          // Lists longer than the mask wrap onto its bits.
          options[i].selected = string_list.has(options[i].value);
          if (options[i].selected) bits |= 1u << (i % 32);
        }
        int_value = static_cast<int>(bits);
        break;
      }
      case STRING_LIST:
        string_list = StringList(text, ',');
        break;
      case IP_RANGE_LIST:
        ip_ranges = IpRangeList(text);
        break;
      case PORT_RANGE_LIST:
        port_ranges = PortRangeList(text);
        break;
      case STRING_RANGE: {
        Couple pair(text);
        int first = options.case_indexof(pair.first());
        int second = options2.case_indexof(pair.second());
        int_value = first;
        int_value2 = second;
        break;
      }
      case INT_RANGE: {
        Couple pair(text);
        int first = string_to_int(pair.first());
        int second = string_to_int(pair.second());
        auto inside = [this](int v) { return range_min <= v && v <= range_max; };
        if (!inside(first) || !inside(second)) return false;
        int_value = first;
        int_value2 = second;
        break;
      }
      default:
        break;
    }
  } catch (const ConfigError&) {
    return false;
  }
  return true;
}

void Field::load(const XmlElement& item) {
  if (!load_checked(item)) error_log(item);
}

std::string Field::error_text(const XmlElement& item) const {
  return "flawed XML file, section " + item.section_get() + ", element " + item.element_get() +
         ": " + name + " must be " + nature() + ", but it is given value " + text;
}

void Field::error_log(const XmlElement& item) const {
  error_log(error_text(item));
}

void Field::error_log(const std::string& message) {
  putlog(LOG_ERROR, "%s", message.c_str());
  FATAL_ASSERT(kUnit);
}

void Field::save(pugi::xml_node parent) const {
  pugi::xml_node element = parent.append_child(name.c_str());
  if (!element) FATAL_ASSERT(kUnit, "cannot add element %s", name.c_str());
  if (optional && !element.append_attribute("active").set_value(active ? "true" : "false"))
    FATAL_ASSERT(kUnit, "cannot set attribute active of %s", name.c_str());
  if (!text.empty() && !element.text().set(text.c_str()))
    FATAL_ASSERT(kUnit, "cannot set the text of %s", name.c_str());
}

void Field::zero() {
  active = false;
  string_list.clear();
  ip_ranges = IpRangeList();
  port_ranges.clear();
  if (type == STRING_SELECT_MANY) {
    text.clear();
    int_value = 0;
    options.reset();
  }
}

// ----------------------------------------------------------- FieldVector --

FieldVector::FieldVector(const pugi::xml_node& list,
                         const std::map<std::string, StringSelectVector>& selects) {
  parse(list, selects);
}

void FieldVector::parse(const pugi::xml_node& list,
                        const std::map<std::string, StringSelectVector>& selects) {
  int k = 0;
  for (pugi::xml_node node : elements_of(list)) {
    pugi::xml_attribute n = node.attribute("n");
    if (!n || std::to_string(k) != n.value())
      schema_error(__func__, __LINE__,
                   schema_path(node) + ": attribute n must be " + std::to_string(k));
    std::string comment = *SCHEMA_READ(node, "comment", Need::text);
    std::string value = *SCHEMA_READ(node, "value", Need::element);
    std::string keyword = *SCHEMA_READ(node, "type", Need::text);
    std::optional<std::string> optional = SCHEMA_READ(node, "optional", Need::if_any);
    std::string desc = *SCHEMA_READ(node, "desc", Need::element);
    std::optional<std::string> enabled = SCHEMA_READ(node, "enabled", Need::if_any);
    std::optional<std::string> secret = SCHEMA_READ(node, "secret", Need::if_any);

    int type = Field::type_get(keyword);
    bool is_enabled = !enabled || is_true(enabled->c_str());
    bool is_optional = optional && is_true(optional->c_str());
    if (Field::is_selection(type)) {
      auto found = selects.find(value);
      emplace_back(is_enabled, node.name(), comment, desc,
                   found == selects.end() ? StringSelectVector() : found->second, type,
                   is_optional);
    } else {
      try {
        emplace_back(is_enabled, node.name(), comment, desc, value, type, is_optional);
      } catch (const ConfigError&) {
        schema_error(
            __func__, __LINE__,
            schema_path(node) + ": default value \"" + value + "\" is no valid " + keyword);
      }
    }
    back().secret = secret && is_true(secret->c_str());
    ++k;
  }
}

const Field* field_find(const FieldVector& fields, std::string_view name) {
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

void FieldVector::save(pugi::xml_node parent) const {
  for (const auto& field : *this) field.save(parent);
}

// ------------------------------------------------------ Item, Subsection --

std::atomic<int> Item::count{0};

Item::Item(const Subsection& sub, const XmlElement* element)
    : id(count++), section(sub.section), subsection(sub.name), fields(sub.fields) {
  if (element == nullptr) return;
  for (auto& field : fields) {
    try {
      field.load(*element);
    } catch (const ConfigError&) {
      // An optional field without its element keeps its default.
    }
  }
}

Item::Item(const Item& other)
    : id(count++), section(other.section), subsection(other.subsection), fields(other.fields) {}

bool Item::match(reg_t* name_expr, reg_t* value_expr) const {
  for (const auto& field : fields) {
    bool name_ok = name_expr == nullptr || reg_exec(name_expr, field.name.c_str()) == 0;
    // A search must not become a way to guess a password a character at a time.
    bool value_ok =
        value_expr == nullptr || (!field.secret && reg_exec(value_expr, field.text.c_str()) == 0);
    if (name_ok && value_ok) return true;
  }
  return false;
}

Subsection::Subsection(bool enabled, std::string section, std::string name, std::string comment,
                       std::string desc, const FieldVector& fields)
    : enabled(enabled),
      section(std::move(section)),
      name(std::move(name)),
      comment(std::move(comment)),
      desc(std::move(desc)),
      fields(fields) {}

// --------------------------------------------------------------- Section --

std::map<std::string, Section*> Section::map;

Section::Section(std::string name, int use_mutex) : name(std::move(name)), use_mutex(use_mutex) {
  map[this->name] = this;
  schema_build();
}

Section::~Section() {
  auto entry = map.find(name);
  if (entry != map.end() && entry->second == this) map.erase(entry);
}

void Section::schema_build() {
  putlog(LOG_MODULE | LOG_DEBUG, "Validating Section: %s", name.c_str());
  pugi::xml_node root = sectionxml.child("section");
  if (!root) schema_error(__func__, __LINE__, "root element section is missing");
  pugi::xml_node node = root.child(name.c_str());
  if (!node) schema_error(__func__, __LINE__, "section " + name + " is missing");
  comment = *SCHEMA_READ(node, "comment", Need::text);
  desc = *SCHEMA_READ(node, "desc", Need::text);

  std::map<std::string, StringSelectVector> selects;
  for (pugi::xml_node list : elements_of(node.child("select"))) {
    StringSelectVector& options = selects[list.name()];
    for (pugi::xml_node option : elements_of(list)) {
      std::optional<std::string> label = SCHEMA_READ(option, "comment", Need::if_any);
      std::optional<std::string> selected = SCHEMA_READ(option, "value", Need::if_any);
      options.emplace_back(option.name(), label ? *label : std::string(option.name()),
                           option.child("desc").text().get(),
                           selected && is_true(selected->c_str()));
    }
  }

  pugi::xml_node global = node.child("global");
  if (!global) schema_error(__func__, __LINE__, schema_path(node) + ": element global is missing");
  global_fields.parse(global, selects);

  std::map<std::string, FieldVector> templates;
  for (pugi::xml_node list : elements_of(node.child("template")))
    templates[list.name()].parse(list, selects);

  static const FieldVector kNoFields;
  for (pugi::xml_node sub : elements_of(node.child("subsection"))) {
    std::string label = *SCHEMA_READ(sub, "comment", Need::text);
    std::string template_name = *SCHEMA_READ(sub, "template", Need::text);
    std::string help = *SCHEMA_READ(sub, "desc", Need::text);
    std::optional<std::string> enabled = SCHEMA_READ(sub, "enabled", Need::if_any);
    auto found = templates.find(template_name);
    subsections.emplace_back(!enabled || is_true(enabled->c_str()), name, sub.name(), label, help,
                             found == templates.end() ? kNoFields : found->second);
  }
}

const FieldSchema* Section::fields_bound(const std::string& where) const {
  auto it = bound_.find(where);
  return it != bound_.end() ? it->second : nullptr;
}

unsigned long published_version_next() {
  static std::atomic<unsigned long> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The analysis cannot follow a lock picked at run time; each pair below takes and releases
// the same one, as use_mutex never changes after construction.
void Section::read_lock() NO_THREAD_SAFETY_ANALYSIS {
  if (use_mutex)
    mutex_.lock();
  else
    rwlock_.lock_shared();
}

void Section::read_unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (use_mutex)
    mutex_.unlock();
  else
    rwlock_.unlock_shared();
}

void Section::write_lock() NO_THREAD_SAFETY_ANALYSIS {
  if (use_mutex)
    mutex_.lock();
  else
    rwlock_.lock();
}

void Section::write_unlock() NO_THREAD_SAFETY_ANALYSIS {
  if (use_mutex)
    mutex_.unlock();
  else
    rwlock_.unlock();
}

void Section::mutex_lock() NO_THREAD_SAFETY_ANALYSIS {
  if (!use_mutex) FATAL_ASSERT(kUnit, "section %s has no mutex", name.c_str());
  mutex_.lock();
}

void Section::mutex_unlock() NO_THREAD_SAFETY_ANALYSIS {
  mutex_.unlock();
}

int Section::cond_wait(pthread_cond_t* cond) {
  if (!use_mutex) FATAL_ASSERT(kUnit, "section %s has no mutex", name.c_str());
  return pthread_cond_wait(cond, mutex_.native_handle());
}

int Section::cond_timedwait(pthread_cond_t* cond, const timespec* deadline) {
  if (!use_mutex) FATAL_ASSERT(kUnit, "section %s has no mutex", name.c_str());
  return pthread_cond_timedwait(cond, mutex_.native_handle(), deadline);
}

template <typename T>
T Section::locked_copy(const T* value) {
  ReadGuard guard(*this);
  return *value;
}

int Section::atomic_read(const int* value) {
  return locked_copy(value);
}
unsigned int Section::atomic_read(const unsigned int* value) {
  return locked_copy(value);
}
long Section::atomic_read(const long* value) {
  return locked_copy(value);
}
unsigned long Section::atomic_read(const unsigned long* value) {
  return locked_copy(value);
}

std::string Section::name_get() {
  ReadGuard guard(*this);
  return name;
}

std::string Section::comment_get() {
  ReadGuard guard(*this);
  return comment;
}

std::list<Item>::iterator Section::item_iterator_get(int id) {
  for (auto& sub : subsections)
    for (auto it = sub.items.begin(); it != sub.items.end(); ++it)
      if (it->id == id) return it;
  throw ConfigError{};
}

Item& Section::item_get(int id) {
  return *item_iterator_get(id);
}

Subsection* Section::subsection_get(const std::string& sub_name) {
  for (auto& sub : subsections)
    if (sub.name == sub_name) return &sub;
  return nullptr;
}

namespace {

// Filled by the start-up thread before any load, only read afterwards.
std::map<std::string, std::vector<void (*)()>>& applied_subscribers() {
  static std::map<std::string, std::vector<void (*)()>> subscribers;
  return subscribers;
}

}  // namespace

void section_applied_subscribe(const std::string& section, void (*subscriber)()) {
  auto& list = applied_subscribers()[section];
  if (subscriber != nullptr && std::find(list.begin(), list.end(), subscriber) == list.end())
    list.push_back(subscriber);
}

void Section::applied() {
  auto it = applied_subscribers().find(name);
  if (it == applied_subscribers().end()) return;
  for (void (*subscriber)() : it->second) subscriber();
}

void Section::load(pugi::xml_document* doc, int mode) {
  XmlElement cursor(doc, name);
  {
    WriteGuard guard(*this);
    for (auto& field : global_fields) {
      try {
        field.load(cursor);
      } catch (const ConfigError&) {
        // An optional global setting without its element keeps its value and
        // the rest of the section still loads: giving up here would leave the
        // section's items unloaded, and the next save would drop them.
      }
    }
    for (auto& sub : subsections) {
      if (mode != 0) sub.items.clear();
      for (XmlElement element(doc, name, sub.name); element.full(); element.next())
        sub.items.emplace_back(sub, &element);
    }
    update();
  }
  applied();
}

std::string Section::validate(pugi::xml_document* doc) {
  std::optional<XmlElement> cursor;
  try {
    cursor.emplace(doc, name);
  } catch (const ConfigError&) {
    return "";  // an absent section keeps its values
  }
  // Returns the message of the first value of `prototype` that does not
  // convert at the cursor's element.
  auto first_bad = [](const FieldVector& prototype, const XmlElement& at) -> std::string {
    for (const auto& original : prototype) {
      Field probe = original;
      try {
        if (!probe.load_checked(at)) return probe.error_text(at);
      } catch (const ConfigError&) {
        // Kept at its value, as the real load does.
      }
    }
    return "";
  };
  ReadGuard guard(*this);
  std::string bad = first_bad(global_fields, *cursor);
  if (!bad.empty()) return bad;
  for (const auto& sub : subsections) {
    int position = 0;
    for (XmlElement element(doc, name, sub.name); element.full(); element.next()) {
      ++position;
      bad = first_bad(sub.fields, element);
      if (!bad.empty()) return bad;
      FieldVector probe = sub.fields;
      for (auto& field : probe) {
        try {
          field.load_checked(element);
        } catch (const ConfigError&) {
          // Kept at its default, as the real load does.
        }
      }
      std::string why = item_refusal(sub, probe);
      if (!why.empty()) {
        std::string label = rule_label(probe);
        return "section " + name + ", " + sub.name + " rule " + std::to_string(position) +
               (label.empty() ? "" : " (" + label + ")") + ": " + why;
      }
    }
  }
  return "";
}

std::string Section::item_refusal(const Subsection&, const FieldVector&) const {
  return "";
}

void Section::save(pugi::xml_document* doc) {
  ReadGuard guard(*this);
  if (doc == nullptr) FATAL_ASSERT(kUnit, "no configuration document");
  pugi::xml_node root = doc->child("quorvelin");
  if (!root) FATAL_ASSERT(kUnit, "configuration document without root element quorvelin");
  pugi::xml_node node = root.child(name.c_str());
  if (!node) node = root.append_child(name.c_str());
  if (!node) FATAL_ASSERT(kUnit, "cannot add element %s", name.c_str());
  node.remove_children();
  global_fields.save(node);
  for (const auto& sub : subsections) {
    for (const auto& item : sub.items) {
      pugi::xml_node element = node.append_child(sub.name.c_str());
      if (!element) FATAL_ASSERT(kUnit, "cannot add element %s", sub.name.c_str());
      item.fields.save(element);
    }
  }
}
