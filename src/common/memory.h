#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// The C library's allocator, for a program that idles for hours between short bursts of work on
// many short-lived threads.
namespace tovira::memory {

// Keeps the allocator to a couple of arenas: by default every thread that allocates while the
// others hold theirs gets one of its own (up to eight per core), and what a burst leaves in each
// stays resident. Call first thing in main, before any thread starts.
void limit_arenas();

// Gives the allocator's free pages back to the system. Takes the arenas' locks one by one for
// its few milliseconds: not for a path anyone waits on.
void release_free();

// When to give memory back: once the application has been idle for a settling time after some
// work, and once per idle spell. No thread and no clock: the caller tells it the times.
class IdleRelease {
 public:
  explicit IdleRelease(double settle_seconds) : settle_(settle_seconds) {}

  // The application is working (recording, processing...): nothing is due until it is idle again.
  void busy();
  // The application is idle at `now`: after work, the release falls due a settling time later.
  void idle(double now);
  // When the release is due; nothing while none is.
  [[nodiscard]] std::optional<double> due_at() const { return due_; }
  // True once the release is due at `now`; it is then no longer due.
  bool take(double now);

 private:
  double settle_;
  bool working_ = false;
  std::optional<double> due_;
};

// IdleRelease on a thread of its own, which calls `release` (release_free by default) when due.
class IdleReleaseThread {
 public:
  explicit IdleReleaseThread(double settle_seconds, std::function<void()> release = release_free);
  ~IdleReleaseThread();  // stops the thread and joins it
  IdleReleaseThread(const IdleReleaseThread&) = delete;
  IdleReleaseThread& operator=(const IdleReleaseThread&) = delete;

  // From any thread; only takes a lock and wakes the thread.
  void working(bool busy);

 private:
  void run();

  std::function<void()> release_;
  std::mutex mutex_;
  std::condition_variable wake_;
  IdleRelease plan_;  // under mutex_
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovira::memory
