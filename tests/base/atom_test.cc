#include "base/atom.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

// The smallest shared object: it tells when it is destroyed.
struct Shared : Atom {
  explicit Shared(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Shared() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  bool* destroyed_;
};

TEST(Atom, TheLastReleaseDestroysAndNullIsPassedThrough) {
  EXPECT_EQ(atom_hold(nullptr), nullptr);
  atom_release(nullptr);

  bool destroyed = false;
  auto* shared = new Shared(&destroyed);
  EXPECT_EQ(shared->References(), 1);
  EXPECT_EQ(atom_hold(shared), shared);
  EXPECT_EQ(atom_hold(shared), shared);
  EXPECT_EQ(shared->References(), 3);
  atom_release(shared);
  atom_release(shared);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(shared->References(), 1);
  atom_release(shared);
  EXPECT_TRUE(destroyed);
}

TEST(AtomDeathTest, DestroyingAReferencedObjectStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* g = new Shared;
        std::lock_guard<std::mutex> guard(atomlock);
        g->New();
        delete g;
      },
      [](int) { return true; }, "");
}

}  // namespace
