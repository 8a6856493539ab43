#pragma once

#include <X11/Xlib.h>

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace tovira {

// Follows which keys the user physically holds. Raw events from the XTEST device are left out:
// those are synthesised (by this backend among others), not the user's hands.
// Events are read as they come only while attentive (around a keystroke of ours); otherwise in
// batches, so that what it knows is current only after `sync()` or once attentive.
class KeyTracker {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static constexpr int KEYCODES = 256;

  KeyTracker();
  ~KeyTracker();

  KeyTracker(const KeyTracker&) = delete;
  KeyTracker& operator=(const KeyTracker&) = delete;

  // Waits until every key event the server had before this call has been seen.
  bool sync();

  [[nodiscard]] bool working() const { return working_; }

  // From now on for `span`, each key event is read as it comes (and what waited is read at once).
  // Whether attention begins only now. Already attentive, the thread is not woken: a keystroke is
  // about to go out, and the thread finds the longer span when its wait ends.
  bool attend(SteadyClock::duration span);

  bool is_down(int keycode);

  // Counts the key events seen, synthesised ones included (a release sent by another program
  // still changes what the server says is held).
  std::uint64_t key_events();

  // How often the keyboard mapping has changed since tracking began; nothing without a tracker.
  std::optional<std::uint64_t> mapping_changes();

  // Waits until a key event after the `seen`-th arrives, at most `limit`.
  void wait_for_key_event(std::uint64_t seen, SteadyClock::duration limit);

 private:
  void wake() const;
  void find_synthetic_devices();
  void handle(XEvent& event);
  void run();
  void track();

  Display* display_ = nullptr;
  int wake_fd_ = -1;
  int xi_opcode_ = 0;
  bool working_ = false;
  std::set<int> synthetic_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable synced_;
  std::bitset<KEYCODES> down_;
  std::condition_variable key_moved_;
  std::uint64_t key_events_ = 0;
  std::uint64_t mapping_changes_ = 0;
  std::uint64_t sync_requested_ = 0;
  std::uint64_t sync_done_ = 0;
  SteadyClock::time_point attentive_until_{};
  bool stop_ = false;
};

}  // namespace tovira
