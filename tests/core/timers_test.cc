#include "core/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/threads.h"
#include "harness.h"

namespace {

struct TimersDeleter {
  void operator()(TIMERS* list) const { timers_free(list); }
};
using TimersPtr = std::unique_ptr<TIMERS, TimersDeleter>;

// Each timer's argument names it; its callback appends the name to the
// run order shared by the fixture.
class TimersTest : public testing::Test {
 protected:
  struct Tag {
    std::vector<std::string>* runs;
    std::string name;
  };

  static void record(void* arg) {
    auto* tag = static_cast<Tag*>(arg);
    tag->runs->push_back(tag->name);
  }

  int add(const std::string& name, int period, int repeat) {
    tags_.push_back(std::make_unique<Tag>(Tag{&runs_, name}));
    return timers_add(list_.get(), period, repeat, record, tags_.back().get());
  }

  const TIMERS_LIST* find(int id) const {
    for (const TIMERS_LIST* e = list_->head; e != nullptr; e = e->next)
      if (e->id == id) return e;
    return nullptr;
  }

  std::vector<int> ids_in_order() const {
    std::vector<int> ids;
    for (const TIMERS_LIST* e = list_->head; e != nullptr; e = e->next) ids.push_back(e->id);
    return ids;
  }

  // Runs a check at `now` and returns the names that ran.
  std::vector<std::string> check_at(time_t now) {
    runs_.clear();
    timers_check_at(list_.get(), now);
    return runs_;
  }

  TimersPtr list_{timers_init()};
  std::vector<std::string> runs_;
  std::vector<std::unique_ptr<Tag>> tags_;
};

using Names = std::vector<std::string>;

TEST_F(TimersTest, IdsStartAtZeroAndAreNeverReused) {
  EXPECT_EQ(add("a", 10, 1), 0);
  EXPECT_EQ(add("b", 10, 1), 1);
  EXPECT_EQ(timers_remove(list_.get(), 1), 0);
  EXPECT_EQ(add("c", 10, 1), 2);
  EXPECT_EQ(ids_in_order(), (std::vector<int>{0, 2}));
}

TEST_F(TimersTest, RemovingAnUnknownIdChangesNothing) {
  add("a", 10, 1);
  add("b", 20, 0);
  EXPECT_EQ(timers_remove(list_.get(), 7), 0);
  EXPECT_EQ(timers_remove(list_.get(), -1), 0);
  EXPECT_EQ(ids_in_order(), (std::vector<int>{0, 1}));
}

TEST_F(TimersTest, RemovingTheHeadMiddleAndTailKeepsTheLinks) {
  for (int period : {10, 20, 30, 40}) add(std::to_string(period), period, 0);
  timers_remove(list_.get(), 0);
  timers_remove(list_.get(), 2);
  timers_remove(list_.get(), 3);
  EXPECT_EQ(ids_in_order(), (std::vector<int>{1}));
  EXPECT_EQ(list_->head->prev, nullptr);
  EXPECT_EQ(list_->head->next, nullptr);
  EXPECT_EQ(check_at(list_->head->due), (Names{"20"}));
  EXPECT_EQ(list_->head, nullptr);
}

TEST_F(TimersTest, DueTimersRunEarliestFirstAndEqualDuesInInsertionOrder) {
  // Added out of due order; "b1" and "b2" share a due.
  add("c", 30, 0);
  add("b1", 20, 0);
  add("a", 10, 0);
  add("b2", 20, 0);
  add("d", 40, 0);
  time_t base = find(2)->due - 10;
  EXPECT_EQ(check_at(base + 25), (Names{"a", "b1", "b2"}));
  EXPECT_EQ(check_at(base + 35), (Names{"c"}));
  EXPECT_EQ(check_at(base + 39), Names{});
  EXPECT_EQ(check_at(base + 40), (Names{"d"}));
}

TEST_F(TimersTest, OneShotRunsOnceAndPeriodicStays) {
  int once = add("once", 5, 0);
  int again = add("again", 5, 1);
  time_t due = find(once)->due;
  EXPECT_EQ(check_at(due), (Names{"once", "again"}));
  EXPECT_EQ(find(once), nullptr);
  ASSERT_NE(find(again), nullptr);
  EXPECT_EQ(check_at(due + 5), (Names{"again"}));
}

// Each row: a periodic timer with `period`, first due at D, is checked at the
// given times (relative to D); `runs` says at which of them it ran and
// `next_due` where it stands (relative to D) after the last check.
struct PhaseCase {
  const char* what;
  int period;
  std::vector<int> checks;
  std::vector<bool> runs;
  int next_due;
};

class TimersPhaseTest : public TimersTest, public testing::WithParamInterface<PhaseCase> {};

TEST_P(TimersPhaseTest, NextDueFollowsThePhaseOrOneSecondAfterALateRun) {
  const PhaseCase& c = GetParam();
  int id = add("t", c.period, 1);
  time_t due = find(id)->due;
  for (size_t i = 0; i < c.checks.size(); ++i) {
    bool ran = !check_at(due + c.checks[i]).empty();
    EXPECT_EQ(ran, c.runs[i]) << c.what << ", check " << i;
  }
  EXPECT_EQ(find(id)->due, due + c.next_due) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimersPhaseTest,
    testing::Values(
        PhaseCase{"on time keeps the period", 10, {0, 9, 10}, {true, false, true}, 20},
        PhaseCase{"a little late keeps the phase", 10, {3, 9, 10}, {true, false, true}, 20},
        // Missed three periods: runs once, then one second later, then on
        // its period counted from there.
        PhaseCase{"far behind catches up once",
                  10,
                  {35, 35, 36, 45, 46},
                  {true, false, true, false, true},
                  56},
        PhaseCase{"due exactly one period late", 10, {10, 11}, {true, true}, 21},
        PhaseCase{"period zero runs at every check", 0, {0, 1, 2}, {true, true, true}, 3},
        PhaseCase{"negative period runs at every check", -5, {0, 1}, {true, true}, 2}),
    [](const testing::TestParamInfo<PhaseCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(TimersTest, NonPositivePeriodIsDueAtOnce) {
  add("zero", 0, 0);
  add("negative", -3, 0);
  EXPECT_EQ(check_at(time(nullptr)), (Names{"negative", "zero"}));
}

TEST_F(TimersTest, ARescheduledTimerGoesAfterTimersAlreadyDueThen) {
  add("p", 10, 1);
  time_t due = list_->head->due;
  add("q", 20, 0);  // due at due + 10, the same second as p's next run
  EXPECT_EQ(check_at(due), (Names{"p"}));
  EXPECT_EQ(check_at(due + 10), (Names{"q", "p"}));
}

TEST_F(TimersTest, CallbacksRunWithTheListLocked) {
  struct Probe {
    TIMERS* list;
    bool locked_elsewhere = false;
  } probe{list_.get()};
  timers_add(
      list_.get(), 0, 0,
      [](void* arg) {
        auto* p = static_cast<Probe*>(arg);
        // Asked from another thread: try_lock by the owner is undefined.
        p->locked_elsewhere = !std::async(std::launch::async, [list = p->list] {
                                 if (!list->lock.try_lock()) return false;
                                 list->lock.unlock();
                                 return true;
                               }).get();
      },
      &probe);
  timers_check_at(list_.get(), time(nullptr));
  EXPECT_TRUE(probe.locked_elsewhere);
  ASSERT_TRUE(list_->lock.try_lock());
  list_->lock.unlock();
}

std::atomic<int> thread_runs{0};

TEST(TimerThread, ChecksTheProcessWideList) {
  // The thread runs until the test program ends, so the list stays
  // reachable from global.timers and is never freed.
  global.timers = timers_init();
  timers_add(
      global.timers, 0, 1, [](void*) { thread_runs.fetch_add(1); }, nullptr);
  std::thread(timer_thread, nullptr).detach();
  EXPECT_TRUE(qvtest::eventually([] { return thread_runs.load() >= 2; }, 10.0));
}

}  // namespace
