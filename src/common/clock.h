#pragma once

#include <memory>

namespace tovira {

// Wall-clock time and sleeping, replaceable so that tests can drive time windows without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch.
  [[nodiscard]] virtual double now() const = 0;
  virtual void sleep(double seconds) = 0;
};

// The process-wide clock; the system clock unless a test installed another.
Clock& clock();
// Installs a clock for the whole process (tests); nullptr restores the system clock.
void set_clock(std::shared_ptr<Clock> replacement);

// Seconds on a clock that never jumps, for intervals the process times itself (a key's hold, a
// quiet spell); tests' clocks do not replace it.
double monotonic_seconds();

// Convenience for callers that only need the process-wide clock.
inline double now_seconds() {
  return clock().now();
}
inline void sleep_seconds(double seconds) {
  clock().sleep(seconds);
}

}  // namespace tovira
