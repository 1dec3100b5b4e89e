#include "threats/clamav_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/options.h"

namespace {

// A connection whose far end the test keeps, so it can see when the pool closed it.
struct Pair {
  int far = -1;
  std::unique_ptr<ClamdConnection> near;
};

Pair pair_make() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[1], std::make_unique<ClamdConnection>(fds[0])};
}

// The far end reads end of stream once the pool closed the near one.
bool closed_far(int far) {
  char c;
  return recv(far, &c, 1, MSG_DONTWAIT) == 0;
}

class ClamavPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = options().max_threads;
    pool.clean(true, time(nullptr));
  }
  void TearDown() override {
    options().max_threads = saved_;
    for (int far : fars) close(far);
  }
  ClamavPool pool;
  std::vector<int> fars;
  int saved_ = 0;
};

TEST_F(ClamavPoolTest, KeepsATenthOfTheThreadsClosingTheOldest) {
  options().max_threads = 50;
  for (int i = 0; i < 6; ++i) {
    Pair p = pair_make();
    fars.push_back(p.far);
    pool.give(std::move(p.near));
  }
  EXPECT_EQ(pool.size(), 5u);
  EXPECT_TRUE(closed_far(fars[0]));
  EXPECT_FALSE(closed_far(fars[1]));
  // The oldest kept one comes out first.
  std::unique_ptr<ClamdConnection> taken = pool.take();
  ASSERT_NE(taken, nullptr);
  taken.reset();
  EXPECT_TRUE(closed_far(fars[1]));
}

TEST_F(ClamavPoolTest, ABoundOfZeroKeepsEveryConnection) {
  options().max_threads = 9;
  for (int i = 0; i < 12; ++i) {
    Pair p = pair_make();
    fars.push_back(p.far);
    pool.give(std::move(p.near));
  }
  EXPECT_EQ(pool.size(), 12u);
}

TEST_F(ClamavPoolTest, CleaningClosesIdleOnesOrAll) {
  options().max_threads = 100;
  Pair p = pair_make();
  fars.push_back(p.far);
  pool.give(std::move(p.near));
  const time_t now = time(nullptr);
  EXPECT_EQ(pool.clean(false, now + CLAMAV_POOL_IDLE - 2), 0u);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.clean(false, now + CLAMAV_POOL_IDLE + 1), 1u);
  EXPECT_TRUE(closed_far(fars[0]));
  Pair q = pair_make();
  fars.push_back(q.far);
  pool.give(std::move(q.near));
  EXPECT_EQ(pool.clean(true, now), 1u);
  EXPECT_EQ(pool.take(), nullptr);
}

}  // namespace
