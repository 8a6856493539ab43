#include "common/time_limit.h"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovira {

bool run_with_time_limit(std::function<void()> work, double seconds) {
  // Only the message crosses back, never the exception object: that object would be freed by
  // whichever thread lets go of it last, a hand-over inside the C++ runtime that the thread
  // sanitizer cannot follow.
  std::packaged_task<std::optional<std::string>()> task(
      [work = std::move(work)]() -> std::optional<std::string> {
        try {
          work();
          return std::nullopt;
        } catch (const std::exception& error) {
          return std::string(error.what());
        }
      });
  std::future<std::optional<std::string>> done = task.get_future();
  std::thread(std::move(task)).detach();
  // Unlike std::async's, this future does not wait for the helper when it is dropped.
  if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    return false;
  }
  if (std::optional<std::string> failure = done.get()) {
    throw std::runtime_error(*failure);
  }
  return true;
}

}  // namespace tovira
