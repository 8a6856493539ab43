#include "common/memory.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <utility>

#include "common/clock.h"

namespace tovira::memory {

void limit_arenas() {
#if defined(__GLIBC__)
  // Two, not one: the audio thread allocates while the UI thread does and should not queue
  // behind it.
  ::mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
#endif
}

void release_free() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void IdleRelease::busy() {
  working_ = true;
  due_.reset();
}

void IdleRelease::idle(double now) {
  if (!working_) {  // still the same idle spell
    return;
  }
  working_ = false;
  due_ = now + settle_;
}

bool IdleRelease::take(double now) {
  if (!due_ || now < *due_) {
    return false;
  }
  due_.reset();
  return true;
}

IdleReleaseThread::IdleReleaseThread(double settle_seconds, std::function<void()> release)
    : release_(std::move(release)), plan_(settle_seconds), thread_([this] { run(); }) {}

IdleReleaseThread::~IdleReleaseThread() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleReleaseThread::working(bool busy) {
  bool newly_due = false;
  {
    const std::lock_guard lock(mutex_);
    if (busy) {
      // No wake-up on the way into work (a key's release among them): a thread waiting for a
      // release that is no longer due finds so when it wakes.
      plan_.busy();
    } else {
      const bool was_due = plan_.due_at().has_value();
      plan_.idle(monotonic_seconds());
      newly_due = !was_due && plan_.due_at().has_value();
    }
  }
  if (newly_due) {
    wake_.notify_all();
  }
}

void IdleReleaseThread::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (const std::optional<double> due = plan_.due_at()) {
      const auto wait = std::chrono::duration<double>(*due - monotonic_seconds());
      wake_.wait_for(lock, wait);
    } else {
      wake_.wait(lock);
    }
    if (stopping_ || !plan_.take(monotonic_seconds())) {
      continue;
    }
    lock.unlock();
    try {
      release_();
    } catch (
        const std::exception&) {  // NOLINT(bugprone-empty-catch): a missed release costs nothing
    }
    lock.lock();
  }
}

}  // namespace tovira::memory
