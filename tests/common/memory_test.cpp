#include "common/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovira::memory {
namespace {

constexpr double SETTLE = 2.0;

// One step of a run: the application turns busy or idle at `at`, or the plan is asked at `at`.
struct Step {
  enum class Kind { Busy, Idle, Take } kind;
  double at;
  bool taken = false;  // Take: what it should answer
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

using K = Step::Kind;

TEST(IdleRelease, FallsDueOnceASettlingTimeAfterWorkEnds) {
  const std::vector<Case> cases = {
      {"nothing is due at start-up, before any work",
       {{K::Take, 0.0}, {K::Idle, 1.0}, {K::Take, 100.0}}},
      {"due a settling time after the work ends, not before",
       {{K::Busy, 0.0}, {K::Idle, 10.0}, {K::Take, 11.9}, {K::Take, 12.0, true}}},
      {"once per idle spell",
       {{K::Busy, 0.0}, {K::Idle, 1.0}, {K::Take, 5.0, true}, {K::Take, 50.0}}},
      {"idle told again (a phase change) neither delays nor repeats it",
       {{K::Busy, 0.0},
        {K::Idle, 1.0},
        {K::Idle, 2.5},
        {K::Take, 3.0, true},
        {K::Idle, 4.0},
        {K::Take, 9.0}}},
      {"work that starts before it is due cancels it",
       {{K::Busy, 0.0}, {K::Idle, 1.0}, {K::Busy, 2.0}, {K::Take, 3.5}, {K::Take, 60.0}}},
      {"the next idle spell after more work is due again",
       {{K::Busy, 0.0},
        {K::Idle, 1.0},
        {K::Take, 3.0, true},
        {K::Busy, 4.0},
        {K::Idle, 5.0},
        {K::Take, 6.0},
        {K::Take, 7.0, true}}},
      {"busy told again keeps nothing due",
       {{K::Busy, 0.0}, {K::Busy, 1.0}, {K::Take, 10.0}, {K::Idle, 11.0}, {K::Take, 13.0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleRelease plan(SETTLE);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case K::Busy:
          plan.busy();
          EXPECT_EQ(plan.due_at(), std::nullopt);
          break;
        case K::Idle:
          plan.idle(step.at);
          break;
        case K::Take:
          EXPECT_EQ(plan.take(step.at), step.taken) << "asked at " << step.at;
          break;
      }
    }
  }
}

// Counts the releases the thread makes.
struct Releases {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  void add() {
    const std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  // Waits up to `seconds` for at least `wanted` releases; returns the count.
  int wait_for(int wanted, double seconds) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count >= wanted; });
    return count;
  }
};

// Long enough for the thread to be waiting again.
constexpr auto PARK = std::chrono::milliseconds(100);

TEST(IdleReleaseThread, ReleasesOnItsOwnThreadAfterWorkEnds) {
  Releases releases;
  IdleReleaseThread thread(0.01, [&releases] { releases.add(); });
  // Each spell begins once the thread sleeps with nothing due: the end of work must wake it.
  std::this_thread::sleep_for(PARK);
  thread.working(true);
  thread.working(false);
  EXPECT_EQ(releases.wait_for(1, 10.0), 1);
  // A second spell of work brings a second release.
  std::this_thread::sleep_for(PARK);
  thread.working(true);
  thread.working(false);
  EXPECT_EQ(releases.wait_for(2, 10.0), 2);
}

TEST(IdleReleaseThread, NothingWhileWorkGoesOnAndStopsPromptlyWithAReleaseDue) {
  Releases releases;
  {
    IdleReleaseThread thread(3600.0, [&releases] { releases.add(); });
    thread.working(true);
    thread.working(false);  // due in an hour: the destructor must not wait for it
  }
  EXPECT_EQ(releases.count, 0);
  {
    IdleReleaseThread thread(0.0, [&releases] { releases.add(); });
    thread.working(true);
    EXPECT_EQ(releases.wait_for(1, 0.2), 0);
  }
}

}  // namespace
}  // namespace tovira::memory
