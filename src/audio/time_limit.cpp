#include "audio/time_limit.h"

#include <chrono>
#include <future>
#include <thread>

namespace tovira {

bool run_with_time_limit(std::function<void()> work, double seconds) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();
  // Unlike std::async's, this future does not wait for the helper when it is dropped.
  if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    return false;
  }
  done.get();
  return true;
}

}  // namespace tovira
