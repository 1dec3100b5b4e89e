#include "stats/stat_groups.h"

#include <cinttypes>
#include <cstdlib>
#include <memory>

#include "base/filebuf.h"
#include "base/size_text.h"
#include "policy/diagnostic_page.h"

namespace {

// The base helpers hand out malloc'd texts.
std::string owned_text(char* text) {
  std::unique_ptr<char, decltype(&std::free)> held(text, &std::free);
  return held ? std::string(held.get()) : std::string();
}

bool type_fits(StatType type, bool text_function) {
  return text_function ? type == StatType::text
                       : type == StatType::number || type == StatType::size;
}

}  // namespace

std::uint64_t StatCounter::Number() const {
  if (number != nullptr) return number();
  return text != nullptr ? 0 : value.load();
}

std::string StatCounter::Get() const {
  switch (type) {
    case StatType::number:
      return std::to_string(Number());
    case StatType::size:
      return owned_text(filesize(Number()));
    case StatType::text:
      return text != nullptr ? text() : std::string();
  }
  return std::string();
}

std::uint64_t StatValue::take(std::uint64_t amount) {
  std::uint64_t now = load();
  std::uint64_t taken = 0;
  do {
    taken = amount < now ? amount : now;
  } while (!n_.compare_exchange_weak(now, now - taken, std::memory_order_relaxed));
  return taken;
}

StatCounter* StatGroup::FindLocked(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &*it->second;
}

bool StatGroup::AddLocked(StatCounter counter) {
  if (index_.find(std::string_view(counter.name)) != index_.end()) return false;
  PruneLocked();
  counter.changed.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1);
  counters_.push_back(std::move(counter));
  auto at = std::prev(counters_.end());
  index_.emplace(std::string_view(at->name), at);
  return true;
}

// A group with a limit n keeps at most n - 1 counters, so the one about to be added fits.
void StatGroup::PruneLocked() {
  if (limit_ <= 0 || counters_.size() < static_cast<std::size_t>(limit_ - 1) || counters_.empty())
    return;
  auto victim = counters_.begin();
  for (auto it = counters_.begin(); it != counters_.end(); ++it) {
    bool better = eviction_ == StatEviction::smallest ? it->Number() < victim->Number()
                                                      : it->changed.load() < victim->changed.load();
    if (better) victim = it;
  }
  RemoveLocked(victim);
}

void StatGroup::RemoveLocked(Counters::iterator at) {
  index_.erase(std::string_view(at->name));
  counters_.erase(at);
}

std::uint64_t StatGroup::Change(StatCounter* counter, std::uint64_t amount, bool up) {
  if (counter->computed()) return 0;
  if (up) {
    total_.add(amount);
    return counter->value.add(amount);
  }
  const std::uint64_t taken = counter->value.take(amount);
  total_.take(taken);
  return counter->value.load();
}

std::uint64_t StatGroup::ChangeLocked(StatCounter* counter, std::uint64_t amount, bool up) {
  if (counter->computed()) return 0;
  counter->changed.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1);
  return Change(counter, amount, up);
}

bool Stats::AddGroup(std::string name, StatKind kind) {
  if (Group(name) != nullptr) return false;
  groups_.emplace_back(std::move(name), kind);
  return true;
}

StatGroup* Stats::Group(std::string_view name) {
  for (StatGroup& group : groups_)
    if (group.name() == name) return &group;
  return nullptr;
}

bool Stats::AddCounter(std::string_view group_name, StatCounter counter) {
  StatGroup* group = Group(group_name);
  if (group == nullptr) return false;
  WriteLock lock(group->mutex_);
  return group->AddLocked(std::move(counter));
}

bool Stats::AddCounter(std::string_view group, std::string_view name, StatType type) {
  if (type == StatType::text) return false;  // a stored text has nothing to show
  return AddCounter(group, StatCounter{.type = type, .name = std::string(name)});
}

bool Stats::AddCounter(std::string_view group, std::string_view name, StatNumberFunction function,
                       StatType type) {
  if (function == nullptr || !type_fits(type, false)) return false;
  return AddCounter(group,
                    StatCounter{.type = type, .name = std::string(name), .number = function});
}

bool Stats::AddCounter(std::string_view group, std::string_view name, StatTextFunction function,
                       StatType type) {
  if (function == nullptr || !type_fits(type, true)) return false;
  return AddCounter(group, StatCounter{.type = type, .name = std::string(name), .text = function});
}

std::uint64_t Stats::Increment(std::string_view group_name, std::string_view name,
                               std::uint64_t amount) {
  StatGroup* group = Group(group_name);
  if (group == nullptr) return 0;
  ReadLock lock(group->mutex_);
  StatCounter* counter = group->FindLocked(name);
  return counter == nullptr ? 0 : group->ChangeLocked(counter, amount, true);
}

std::uint64_t Stats::Decrement(std::string_view group_name, std::string_view name,
                               std::uint64_t amount) {
  StatGroup* group = Group(group_name);
  if (group == nullptr) return 0;
  ReadLock lock(group->mutex_);
  StatCounter* counter = group->FindLocked(name);
  return counter == nullptr ? 0 : group->ChangeLocked(counter, amount, false);
}

std::uint64_t Stats::Count(StatGroup* group, std::string_view key, std::uint64_t amount) {
  if (group == nullptr || key.empty()) return 0;
  {
    // A key seen before, the common case: counted beside the other workers.
    ReadLock lock(group->mutex_);
    if (StatCounter* counter = group->FindLocked(key))
      return group->ChangeLocked(counter, amount, true);
  }
  WriteLock lock(group->mutex_);
  StatCounter* counter = group->FindLocked(key);  // another worker may have added it meanwhile
  if (counter == nullptr) {
    if (!group->AddLocked(StatCounter{.type = StatType::number, .name = std::string(key)}))
      return 0;
    counter = &group->counters_.back();
  }
  return group->ChangeLocked(counter, amount, true);
}

void Stats::Limit(std::string_view group_name, int limit, StatEviction eviction) {
  StatGroup* group = Group(group_name);
  if (group == nullptr) return;
  WriteLock lock(group->mutex_);
  group->limit_ = limit;
  group->eviction_ = eviction;
}

StatHandle Stats::Handle(std::string_view group_name, std::string_view name) {
  StatGroup* group = Group(group_name);
  if (group == nullptr) return {};
  ReadLock lock(group->mutex_);
  StatCounter* counter = group->FindLocked(name);
  return counter == nullptr ? StatHandle{} : StatHandle{group, counter};
}

std::uint64_t Stats::Increment(StatHandle handle, std::uint64_t amount) {
  return handle ? handle.group->Change(handle.counter, amount, true) : 0;
}

std::uint64_t Stats::Decrement(StatHandle handle, std::uint64_t amount) {
  return handle ? handle.group->Change(handle.counter, amount, false) : 0;
}

void Stats::Display(Filebuf* page) {
  for (StatGroup& group : groups_) {
    page->Add("<tr><td align=\"center\"><table class=\"smalldialog\">\n");
    page->Addf("<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">%s</td></tr>\n",
               html_text(group.name()).c_str());
    ReadLock lock(group.mutex_);
    bool even = true;
    for (const StatCounter& counter : group.counters_) {
      const char* row_class = even ? "listeven" : "listodd";
      even = !even;
      const std::string name = html_text(counter.name);
      if (group.kind() == StatKind::distribution) {
        const std::uint64_t value = counter.Number();
        const std::uint64_t total = group.total_.load();
        const unsigned share = total == 0 ? 0 : static_cast<unsigned>(value * 100 / total);
        page->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%" PRIu64 " (%u%%)</td></tr>\n",
                   row_class, name.c_str(), value, share);
      } else {
        page->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%s</td></tr>\n", row_class,
                   name.c_str(), html_text(counter.Get()).c_str());
      }
    }
    // The heading spans two columns: an empty group still needs a row that fills them.
    if (group.counters_.empty())
      page->Add("<tr class=\"listeven\"><td width=\"40%\">none yet</td><td></td></tr>\n");
    page->Add("</table></td></tr> <tr><td><br></td></tr>\n");
  }
}

std::uint64_t Stats::Value(StatHandle handle) {
  return handle ? handle.counter->Number() : 0;
}

StatGroupView Stats::View(StatGroup* group) {
  if (group == nullptr) return {};
  StatGroupView view{.name = group->name(), .kind = group->kind()};
  ReadLock lock(group->mutex_);
  view.total = group->total_.load();
  view.rows.reserve(group->counters_.size());
  for (const StatCounter& counter : group->counters_) {
    StatGroupView::Row row{
        .name = counter.name, .type = counter.type, .computed = counter.computed()};
    if (counter.type == StatType::text)
      row.text = counter.Get();
    else
      row.value = counter.Number();
    view.rows.push_back(std::move(row));
  }
  return view;
}

std::vector<StatGroupView> Stats::Snapshot() {
  std::vector<StatGroupView> out;
  out.reserve(groups_.size());
  for (StatGroup& group : groups_) out.push_back(View(&group));
  return out;
}
