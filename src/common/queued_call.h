#pragma once

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define TOVIRA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVIRA_THREAD_SANITIZER 1
#endif
#endif

#ifdef TOVIRA_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace tovira {

namespace detail {
// Tell the thread sanitizer that what this thread did so far happens before whatever a later
// take_over() of the same address does; no-ops in other builds.
inline void hand_over(void* address) {
#ifdef TOVIRA_THREAD_SANITIZER
  __tsan_release(address);
#else
  (void)address;
#endif
}
inline void take_over(void* address) {
#ifdef TOVIRA_THREAD_SANITIZER
  __tsan_acquire(address);
#else
  (void)address;
#endif
}

class HandOverOnExit {
 public:
  explicit HandOverOnExit(void* address) : address_(address) {}
  HandOverOnExit(const HandOverOnExit&) = delete;
  HandOverOnExit& operator=(const HandOverOnExit&) = delete;
  HandOverOnExit(HandOverOnExit&&) = delete;
  HandOverOnExit& operator=(HandOverOnExit&&) = delete;
  ~HandOverOnExit() { hand_over(address_); }

 private:
  void* address_;
};
}  // namespace detail

// Work posted to another thread's event loop (QMetaObject::invokeMethod with a queued connection)
// reaches that thread through Qt's own locks. Qt is not built with the thread sanitizer, so it
// cannot see that the posting thread's writes come before the call, and it would report every
// capture the call reads. Wrapping the work shows it that ordering, and only that: the posting
// thread hands over when its copy is moved into Qt's slot object (after Qt has built the object
// around it), the receiving thread takes over before running the call and hands back after it,
// and whichever thread destroys the call (Qt frees it on either) takes over first. Anything
// either thread does to shared state outside the call is still checked.
template <typename Work>
class QueuedCall {
 public:
  explicit QueuedCall(Work work) : work_(std::move(work)) {}

  QueuedCall(QueuedCall&& other) noexcept(std::is_nothrow_move_constructible_v<Work>)
      : work_(std::move(other.work_)) {
    other.moved_from_ = true;
    detail::hand_over(this);
  }
  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;
  QueuedCall& operator=(QueuedCall&&) = delete;

  ~QueuedCall() {
    if (!moved_from_) {
      detail::take_over(this);
    }
  }

  decltype(auto) operator()() {
    detail::take_over(this);
    const detail::HandOverOnExit hand_back(this);  // Qt may free the call on the other thread
    return work_();
  }

 private:
  Work work_;
  bool moved_from_ = false;
};

}  // namespace tovira
