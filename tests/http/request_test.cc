#include "http/request.h"

#include <gtest/gtest.h>

#include "core/options.h"

namespace {

TEST(RequestIdleWait, ShrinksAsTheThreadTableFills) {
  const struct {
    int maxthreads, pool_timeout, overload, index;
    unsigned expected;
  } cases[] = {
      {16384, 1, 1, 0, 1},  {16384, 1, 1, 1, 0}, {100, 10, 1, 0, 10}, {100, 10, 1, 10, 8},
      {100, 10, 1, 50, 3},  {100, 10, 2, 50, 2}, {100, 10, 0, 50, 3}, {100, 10, 1, 100, 0},
      {100, 10, 1, 150, 0}, {0, 10, 1, 0, 0},
  };
  const int saved[] = {options().max_threads, options().client_pool_timeout,
                       options().overload_factor};
  for (const auto& t : cases) {
    options().max_threads = t.maxthreads;
    options().client_pool_timeout = t.pool_timeout;
    options().overload_factor = t.overload;
    EXPECT_EQ(request_idle_wait(t.index), t.expected)
        << t.maxthreads << " " << t.pool_timeout << " " << t.overload << " " << t.index;
  }
  options().max_threads = saved[0];
  options().client_pool_timeout = saved[1];
  options().overload_factor = saved[2];
}

}  // namespace
