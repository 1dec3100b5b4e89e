// The schema-driven configuration model: typed fields, items and kinds of
// items built from the section-definition document, the cursor through which
// fields read the configuration document, and the abstract Section with its
// registry. Each Section's own lock (read/write lock, or a plain mutex when
// use_mutex is 1) guards its global fields, its subsections with their
// items and the subclass's derived data; a subclass's update() runs under
// the write lock. The name, label, description and lock kind are set by the
// constructor and never written after. The registry Section::map is
// filled at start-up before any worker runs and only read afterwards.
// Published values (rules the request path reads) are replaced whole under the
// write lock; each thread keeps a reference to the set it last read.
#pragma once

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/regexp.h"
#include "config/values.h"
#include "core/thread_safety.h"

class CGIMap;
class Filebuf;

// Cursor into the configuration document: stands either on a section
// element itself (element name empty) or on successive children of it that
// share one name.
class XmlElement {
 public:
  // Both throw ConfigError when the document has no element for `section`.
  XmlElement(pugi::xml_document* doc, const std::string& section);
  XmlElement(pugi::xml_document* doc, const std::string& section, const std::string& element);

  const std::string& section_get() const { return section_; }
  const std::string& element_get() const { return element_; }
  bool full() const { return !node_.empty(); }
  bool next();
  // Text of the first child element called `name`; empty when there is none.
  std::string string_read(const std::string& name) const;
  // Whether the child `name` is in force: its `active` attribute absent or
  // "true" (any case) -> true, "false" -> false; ConfigError otherwise and
  // when the child is missing.
  bool check_active(const std::string& name) const;

 private:
  std::string section_;
  std::string element_;
  pugi::xml_node node_;
};

// The first child called `name` of the configuration document's root
// element `quorvelin`; ConfigError when missing. A null document or one
// without that root is a fatal assertion.
pugi::xml_node section_select(pugi::xml_document* doc, const char* name);

class Field {
 public:
  enum Type : int {
    INT,
    UINT,
    BOOL,
    DOUBLE,
    STRING,
    MULTILINE_STRING,
    STRING_SELECT_ONE,
    STRING_SELECT_MANY,
    STRING_LIST,
    IP_RANGE_LIST,
    PORT_RANGE_LIST,
    STRING_RANGE,
    INT_RANGE,
    FILE_SIZE,
    LONG_FILE_SIZE,
  };

  // Schema members.
  bool enabled = true;
  std::string name;
  int type = STRING;
  std::string comment;  // the label
  std::string desc;
  bool optional = false;
  // A password: the editor never shows it (not even to the administrator) and keeps it unless a
  // new one is typed, and a search by value skips it. `<secret>true</secret>` in the schema.
  bool secret = false;
  int width = 20;
  int range_min = 0;
  int range_max = 0;

  // Value members.
  std::string text;  // raw text as written in the configuration file
  bool active = false;
  int int_value = 0;
  int int_value2 = 0;
  uint32_t uint_value = 0;
  uint64_t long_value = 0;
  double double_value = 0.0;
  StringList string_list;
  IpRangeList ip_ranges;
  PortRangeList port_ranges;
  StringSelectVector options;
  StringSelectVector options2;

  // For every type but the three selection types. A default that does not
  // convert for its type throws ConfigError (a schema error for the caller).
  Field(bool enabled, std::string name, std::string comment, std::string desc,
        std::string default_text, int type, bool optional);
  // For STRING_SELECT_ONE, STRING_SELECT_MANY and STRING_RANGE.
  Field(bool enabled, std::string name, std::string comment, std::string desc,
        const StringSelectVector& options, int type, bool optional);

  // Type keyword (exact case) to type; an unknown keyword is a fatal
  // schema assertion.
  static int type_get(const std::string& keyword);
  static bool is_selection(int type);
  std::string nature() const;
  std::string possible_values() const;

  // Reads this field from the cursor's current element and stops the
  // process (error_log) on a value that does not convert. ConfigError
  // leaves it unchanged when an optional field's element is missing or its
  // `active` attribute is neither true nor false.
  void load(const XmlElement& item);
  // The same without stopping: false when the value does not convert, the
  // field then holding the raw text and a partly converted value.
  bool load_checked(const XmlElement& item);
  void save(pugi::xml_node parent) const;
  // The "flawed XML file ..." message for this field's current text.
  std::string error_text(const XmlElement& item) const;
  // Logs error_text and stops the process; never returns.
  [[noreturn]] void error_log(const XmlElement& item) const;
  // Logs `message` at the errors level and stops the process.
  [[noreturn]] static void error_log(const std::string& message);
  void zero();

  // The section editor's side (field_form.cc). A form names a field by its position n in its
  // vector: "F<n>", with "F<n>_active", "F<n>_2" and "F<n>_<option>" beside it.
  // A read-only table row; nothing for a disabled field, an inactive optional one or an empty
  // text. `odd` alternates the rows' classes.
  void display(Filebuf* page, bool& odd) const;
  // The form row with the widget of the field's type, showing its current value.
  void dialog_display(Filebuf* page, int n, bool& odd) const;
  // Takes the value the form gives for position n, converted as a configuration file's value
  // is; throws ConfigError on a value that does not convert (the field then holds the form's
  // text). An optional field whose box is unticked keeps its value and becomes inactive.
  void read(const CGIMap& parameters, int n);

 private:
  bool convert();
};

class FieldVector : public std::vector<Field> {
 public:
  FieldVector() = default;
  FieldVector(const pugi::xml_node& list, const std::map<std::string, StringSelectVector>& selects);
  // Appends one field per child element of `list`; every schema error is a
  // fatal assertion.
  void parse(const pugi::xml_node& list, const std::map<std::string, StringSelectVector>& selects);
  void save(pugi::xml_node parent) const;

  // The editor's rows of every field in order (field_form.cc).
  void display(Filebuf* page) const;
  void dialog_display(Filebuf* page) const;
  // Reads every field from the form; one message per field that does not convert, naming it
  // ("Timeout must be an integer"). Fields after a bad one are still read.
  StringList read(const CGIMap& parameters);
};

// The field called `name` of an item (or of the global fields); null when there is none.
const Field* field_find(const FieldVector& fields, std::string_view name);

class Subsection;
class FieldSchema;

class Item {
 public:
  int id;
  std::string section;
  std::string subsection;
  FieldVector fields;

  // Copies the prototype fields and, when `element` is given, loads them in
  // order; a ConfigError of one field leaves that field at its default.
  Item(const Subsection& sub, const XmlElement* element);
  // A copy is a new item: it takes a new id.
  Item(const Item& other);
  // Moves and assignments carry the id with the content.
  Item(Item&& other) = default;
  Item& operator=(const Item& other) = default;
  Item& operator=(Item&& other) = default;

  int id_get() const { return id; }
  // Some field whose name matches `name_expr` and whose text matches
  // `value_expr`; a null expression matches everything, an item without
  // fields nothing.
  bool match(reg_t* name_expr, reg_t* value_expr) const;
  // The item's rows and its Edit, Delete and Clone links (with Up, Down, Top and Bottom when
  // `movable`); the links carry the form token of `parameters`.
  void display(Filebuf* page, bool movable, const CGIMap& parameters) const;
  // FieldVector::read of the item's fields.
  StringList read(const CGIMap& parameters);

  static std::atomic<int> count;
};

class Subsection {
 public:
  bool enabled;
  std::string section;
  std::string name;
  std::string comment;
  std::string desc;
  std::list<Item> items;  // rule order
  FieldVector fields;     // the prototype, with the schema defaults

  Subsection(bool enabled, std::string section, std::string name, std::string comment,
             std::string desc, const FieldVector& fields);
};

// The section-definition document every Section builds its schema from: read once at start-up
// (sectionxml_load, xml.h) before any section exists, read-only afterwards.
extern pugi::xml_document sectionxml;

class CAPABILITY("section lock") Section {
 public:
  // Name to section, in byte order of names; load and save visit it in
  // that order.
  static std::map<std::string, Section*> map;

  // Registers the section and builds its schema from `sectionxml`; schema
  // errors are fatal assertions.
  Section(std::string name, int use_mutex);
  // Rebuilds what the section derives from its items; called with the write lock held.
  virtual void update() REQUIRES(this) = 0;
  // A rule whose fields each convert but which cannot work as written (a replacement naming a
  // group its pattern lacks, a header line that would split a head): the reason, naming the
  // field, or "" when the rule is sound. Asked for every item of a document before anything of
  // it is loaded, so such a rule is refused at load, never met at request time.
  virtual std::string item_refusal(const Subsection& sub, const FieldVector& fields) const;
  virtual ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  // Each lock has its own release, so the kind held is known where it is taken; a section
  // built with use_mutex 1 takes its one mutex for both kinds.
  void read_lock() ACQUIRE_SHARED();
  void read_unlock() RELEASE_SHARED();
  void write_lock() ACQUIRE();
  void write_unlock() RELEASE();
  // Only for sections built with use_mutex 1; fatal assertion otherwise.
  void mutex_lock() ACQUIRE();
  void mutex_unlock() RELEASE();
  int cond_wait(pthread_cond_t* cond) REQUIRES(this);
  int cond_timedwait(pthread_cond_t* cond, const timespec* deadline) REQUIRES(this);

  int atomic_read(const int* value);
  unsigned int atomic_read(const unsigned int* value);
  long atomic_read(const long* value);
  unsigned long atomic_read(const unsigned long* value);

  std::string name_get();
  std::string comment_get();
  const std::string& desc_get() const { return desc; }
  int use_mutex_get() const { return use_mutex; }

  // Unknown ids throw ConfigError.
  std::list<Item>::iterator item_iterator_get(int id) REQUIRES_SHARED(this);
  Item& item_get(int id) REQUIRES_SHARED(this);
  Subsection* subsection_get(const std::string& name) REQUIRES_SHARED(this);

  // Throws ConfigError, changing nothing, when `doc` has no element for the
  // section. mode 0 appends the loaded items, any other mode replaces them.
  // Once the section has updated itself and released its lock, the units
  // subscribed to it are told (see section_applied_subscribe).
  void load(pugi::xml_document* doc, int mode);
  // Runs the section's "applied" subscribers, in subscription order. The
  // caller holds none of the section's locks: subscribers read through the
  // section's getters.
  void applied();
  void save(pugi::xml_document* doc);
  // Converts every value the section would load from `doc` on copies and
  // returns the "flawed XML file ..." message of the first bad one, or the
  // refusal of the first unsound rule (item_refusal, prefixed with section,
  // entry kind and position), or an empty text; the section itself is not
  // changed.
  std::string validate(pugi::xml_document* doc);

  // The section editor of the web interface (section_editor.cc). The view and the dialog
  // render under the read lock; an action changes the section under the write lock, updates
  // it and then tells its subscribers, as a load does.
  // The section's description, its global settings form (hidden while a search is active;
  // `errors` are shown above it) and its items, filtered by the search of `parameters`.
  void interface(Filebuf* page, const CGIMap& parameters, const StringList& errors);
  // The add dialog ("subsection" named, no "id") or the edit dialog of item "id"; after a
  // refused action, `errors` and the form as it was submitted.
  void interface_dialog(Filebuf* page, const CGIMap& parameters, const StringList& errors);
  // Runs the action of `parameters` ("global", "add", "edit", "delete", "clone", "shift");
  // the error messages, empty on success. On any error nothing changes.
  StringList interface_action(const CGIMap& parameters);

  // Scoped holders of the section's lock.
  class SCOPED_CAPABILITY ReadGuard {
   public:
    explicit ReadGuard(Section& s) ACQUIRE_SHARED(s) : s_(s) { s_.read_lock(); }
    ~ReadGuard() RELEASE() { s_.read_unlock(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    Section& s_;
  };
  class SCOPED_CAPABILITY WriteGuard {
   public:
    explicit WriteGuard(Section& s) ACQUIRE(s) : s_(s) { s_.write_lock(); }
    ~WriteGuard() RELEASE() { s_.write_unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

   private:
    Section& s_;
  };

  // What the code reads of the part `where` ("global" or a subsection's name), as bound by
  // fields_bind; null when nothing is bound there. With the prototype fields (label,
  // description, optional, range) this describes everything an editor of the section needs.
  const FieldSchema* fields_bound(const std::string& where) const;

  // Written by load under the write lock, also while workers read them: every reader holds
  // the lock (update() the write lock, a getter the read lock). Their schema part (names,
  // types, prototypes) is built by the constructor and never changes, but it shares the
  // containers with the values, so it is read under the lock as well.
  FieldVector global_fields GUARDED_BY(this);
  std::vector<Subsection> subsections GUARDED_BY(this);

 protected:
  // Binds `schema` to the part `where` ("global" or a subsection's name): every field it names
  // must be in that part of section.xml with an accepted type, else a fatal schema error naming
  // the section, the part and the field. `schema` must outlive the section. For the
  // constructors, before any other thread can see the section; any later caller would need
  // the write lock.
  void fields_bind(const std::string& where, const FieldSchema& schema) REQUIRES(this);

  // Set by the constructor and never written after: read without the lock.
  std::string name;
  std::string comment;
  std::string desc;
  int use_mutex;

 private:
  // Run by the constructor, before anyone else can see the section.
  void schema_build() REQUIRES(this);
  template <typename T>
  T locked_copy(const T* value);

  // Filled by the constructors (fields_bind), only read afterwards.
  std::map<std::string, const FieldSchema*> bound_;
  std::shared_mutex rwlock_;
  std::mutex mutex_;
};

// A fresh number for a newly published set of values: unique in the process, so that a thread's
// kept copy can never be taken for another section's or an earlier set.
unsigned long published_version_next();

// Values a section derives from its items and publishes whole on every update, for readers on
// the request path: each thread keeps a reference to the set it last read and takes the
// section's read lock again only when a newer set was published. A request then reads its
// settings without touching a lock shared by every worker. Written under the section's write
// lock (update), read by current() without any lock held by the caller.
template <class T>
class Published {
 public:
  Published() { publish(T()); }

  // Under the section's write lock, or before any reader runs.
  void publish(T values) {
    values_ = std::make_shared<const T>(std::move(values));
    version_.store(published_version_next(), std::memory_order_release);
  }

  // The set in force, as this thread last took it. The reference stays valid until this thread
  // calls current() again; the caller must not hold the section's lock.
  const T& current(Section& section) const {
    struct Kept {
      unsigned long version = 0;
      std::shared_ptr<const T> values;
    };
    thread_local Kept kept;
    if (kept.version != version_.load(std::memory_order_acquire)) {
      Section::ReadGuard guard(section);
      kept.values = values_;
      kept.version = version_.load(std::memory_order_relaxed);
    }
    return *kept.values;
  }

 private:
  std::shared_ptr<const T> values_;
  std::atomic<unsigned long> version_{0};
};

// "Section applied": a unit that acts on a section's values (a bound, a TLS
// setting) subscribes at start-up instead of the section pushing into it.
// After every load of the named section its subscribers run, in subscription
// order. Subscribing the same function twice has no further effect.
void section_applied_subscribe(const std::string& section, void (*subscriber)());
