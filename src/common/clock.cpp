/*
 * Keeps one process-wide Clock in a shared pointer, created on first use and read and swapped
 * through the atomic shared_ptr functions, while monotonic_seconds reads the steady clock
 * directly.
 */
#include "common/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tovira {
namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] double now() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
  }
  void sleep(double seconds) override {
    // Zero and negative durations return at once.
    if (seconds > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
  }
};

// A function-local static, so that it exists before its first caller, even during static
// initialisation.
std::shared_ptr<Clock>& installed() {
  static std::shared_ptr<Clock> current = std::make_shared<SystemClock>();
  return current;
}

}  // namespace

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Clock& clock() {
  return *std::atomic_load(&installed());
}

void set_clock(std::shared_ptr<Clock> replacement) {
  if (!replacement) {
    replacement = std::make_shared<SystemClock>();
  }
  std::atomic_store(&installed(), std::move(replacement));
}

}  // namespace tovira
