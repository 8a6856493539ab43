// The production background tasks: bare detached threads, where an escaping exception would end
// the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/production/production.h"
#include "common/log.h"

namespace tovira {
namespace {

using ::testing::UnorderedElementsAre;

// Starts two tasks that throw, one a standard exception and one a plain int, and collects what
// reaches the log sink until each has left a line.
TEST(DetachedThreads, AFailingTaskCostsOnlyItselfAndOneLogLine) {
  std::mutex mutex;
  std::condition_variable logged;
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
    logged.notify_all();
  });
  const auto tasks = make_detached_threads();
  tasks->run_in_background([] { throw std::runtime_error("device lost"); });
  tasks->run_after(0.0, [] { throw 42; });
  {
    std::unique_lock lock(mutex);
    // The wait gives up after 30 seconds, so a missing line fails the comparison below.
    logged.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= 2; });
  }
  // The sink holds references to this test's locals and must not outlive them.
  set_log_sink({});
  // The tasks may log in either order.
  EXPECT_THAT(lines, UnorderedElementsAre("Error in background task: device lost",
                                          "Error in background task: unknown error"));
}

}  // namespace
}  // namespace tovira
