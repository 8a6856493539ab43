// The core count the engine's threads follow: the cores this process may use, not the machine's.
#include "common/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace tovira {
namespace {

TEST(PhysicalCores, FollowsTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const int all = physical_cores();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, static_cast<int>(std::thread::hardware_concurrency()));

  // As `taskset -c N` leaves it: one CPU, so one core.
  int first = 0;
  while (CPU_ISSET(first, &before) == 0)
    ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(physical_cores(), 1);
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(physical_cores(), all);
}

}  // namespace
}  // namespace tovira
