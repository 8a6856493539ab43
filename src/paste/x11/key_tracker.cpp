/*
 * Mirrors the keyboard on a thread of its own: the constructor selects raw key events on a private
 * X connection, and from then until the join in the destructor only the thread uses that
 * connection. Callers leave requests under `mutex_` (a sync ticket, an attention deadline, the
 * stop flag) and write to an eventfd. Each turn of the loop picks the requests up, drains the X
 * queue into the shared key state, answers the ticket and polls both descriptors.
 */
#include "paste/x11/key_tracker.h"

#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "common/log.h"
#include "xlib/x11_errors.h"
#include "xlib/xinput_keys.h"

namespace tovira {

namespace {

using namespace std::chrono_literals;

constexpr auto TRACKER_SYNC_LIMIT = 250ms;
// While no keystroke is on its way, the tracker reads its connection only this often: otherwise
// each key the user types into any program would wake its thread. The events wait in the
// connection meanwhile, some tens of kilobytes at the fastest typing; each visit costs about as
// much as a few keystrokes, so a shorter period shows in the idle figure.
constexpr auto UNHURRIED_READ_PERIOD = 10s;

}  // namespace

// Any early return leaves `working_` false and no thread running; the destructor still frees
// whatever was opened.
KeyTracker::KeyTracker() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  display_ = x11::open_display();
  if (display_ == nullptr || wake_fd_ < 0) {
    return;
  }
  const auto xi_opcode = x11::xinput_opcode(display_, 0);
  if (!xi_opcode) {
    return;
  }
  xi_opcode_ = *xi_opcode;
  x11::select_raw_keys(display_, true);
  find_synthetic_devices();
  XSync(display_, False);
  // Written before the thread starts and not afterwards, so it is read without the lock.
  working_ = true;
  thread_ = std::thread([this] { run(); });
}

KeyTracker::~KeyTracker() {
  // The join comes before the closing below, as the thread uses both the display and the eventfd.
  if (thread_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake();
    thread_.join();
  }
  if (display_ != nullptr) {
    XCloseDisplay(display_);
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
  }
}

bool KeyTracker::sync() {
  if (!working_) {
    return false;
  }
  std::unique_lock lock(mutex_);
  // One round trip can answer several callers: with `sync_done_` at 4, tickets 5 and 6 are both
  // satisfied once the thread finishes 6.
  const std::uint64_t ticket = ++sync_requested_;
  lock.unlock();
  wake();
  lock.lock();
  return synced_.wait_for(lock, TRACKER_SYNC_LIMIT, [&] { return sync_done_ >= ticket; });
}

bool KeyTracker::attend(SteadyClock::duration span) {
  if (!working_) {
    return false;
  }
  bool starting = false;
  {
    const std::lock_guard lock(mutex_);
    const auto now = SteadyClock::now();
    starting = now >= attentive_until_;
    // An announcement never shortens the span. With attention until 5.0 s, a call at 4.5 s for 1 s
    // moves it to 5.5 s without a wake.
    attentive_until_ = std::max(attentive_until_, now + span);
  }
  if (starting) {
    wake();
  }
  return starting;
}

bool KeyTracker::is_down(int keycode) {
  const std::lock_guard lock(mutex_);
  return keycode >= 0 && keycode < KEYCODES && down_.test(static_cast<std::size_t>(keycode));
}

std::uint64_t KeyTracker::key_events() {
  const std::lock_guard lock(mutex_);
  return key_events_;
}

std::optional<std::uint64_t> KeyTracker::mapping_changes() {
  if (!working_) {
    return std::nullopt;
  }
  const std::lock_guard lock(mutex_);
  return mapping_changes_;
}

void KeyTracker::wait_for_key_event(std::uint64_t seen, SteadyClock::duration limit) {
  std::unique_lock lock(mutex_);
  // An event counted since the caller read `seen` makes the condition true before any waiting, so
  // none is missed in between.
  key_moved_.wait_for(lock, limit, [&] { return key_events_ != seen || stop_; });
}

// The eventfd keeps its count until read, so a wake sent before the thread reaches `poll` still
// ends that poll.
void KeyTracker::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

void KeyTracker::find_synthetic_devices() {
  synthetic_.clear();
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].name != nullptr && std::strstr(devices[i].name, "XTEST") != nullptr) {
      synthetic_.insert(devices[i].deviceid);
    }
  }
  if (devices != nullptr) {
    XIFreeDeviceInfo(devices);
  }
}

void KeyTracker::handle(XEvent& event) {
  if (event.type == MappingNotify) {
    const std::lock_guard lock(mutex_);
    ++mapping_changes_;
    return;
  }
  x11::handle_xinput_event(display_, event, xi_opcode_, [this](const x11::XInputEvent& seen) {
    if (seen.type == XI_HierarchyChanged) {
      find_synthetic_devices();
    } else if (const auto& key = seen.key) {
      const std::lock_guard lock(mutex_);
      // When our chord lifts a held modifier through XTEST, its bit stays set here, which is how
      // `press_back` knows to press it again.
      if (!synthetic_.contains(key->source) && key->keycode >= 0 && key->keycode < KEYCODES) {
        down_.set(static_cast<std::size_t>(key->keycode), key->down);
      }
      ++key_events_;
      key_moved_.notify_all();
    }
  });
}

// A failure ends the tracking, not the process: keystrokes then go out without waiting for it.
void KeyTracker::run() {
  try {
    track();
  } catch (const std::exception& error) {
    log_line(std::string("Keystroke error: key tracking stopped: ") + error.what());
  } catch (...) {
    log_line("Keystroke error: key tracking stopped: unknown error");
  }
  const std::lock_guard lock(mutex_);
  // Higher than any ticket, so present and later `sync()` calls return at once instead of waiting
  // out their limit.
  sync_done_ = UINT64_MAX;
  synced_.notify_all();
}

void KeyTracker::track() {
  const int x_fd = ConnectionNumber(display_);
  while (true) {
    std::uint64_t ticket = 0;
    SteadyClock::time_point attentive_until;
    {
      const std::lock_guard lock(mutex_);
      if (stop_) {
        return;
      }
      if (sync_requested_ > sync_done_) {
        ticket = sync_requested_;
      }
      attentive_until = attentive_until_;
    }
    if (ticket != 0) {
      // The server sends earlier events ahead of its reply, so they are all queued locally when
      // this returns.
      XSync(display_, False);
    }
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    x11::take_error();
    if (ticket != 0) {
      const std::lock_guard lock(mutex_);
      // Published only after the drain, so a released waiter finds `down_` up to date.
      sync_done_ = ticket;
      synced_.notify_all();
    }
    // Unhurried, the connection is still watched for its loss, not for events.
    const auto now = SteadyClock::now();
    const bool attentive = now < attentive_until;
    const auto wait = attentive ? attentive_until - now : UNHURRIED_READ_PERIOD;
    // Rounded up: 0.4 ms left becomes 1, where truncation to 0 would spin until the deadline.
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    std::array<pollfd, 2> fds{
        {{x_fd, static_cast<short>(attentive ? POLLIN : 0), 0}, {wake_fd_, POLLIN, 0}}};
    // After a signal, `revents` still holds its initial zeros and the loop simply goes round
    // again.
    if (poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
      return;
    }
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      // Resets the count; left unread, it would make every following poll return immediately.
      [[maybe_unused]] const auto got = read(wake_fd_, &count, sizeof count);
    }
  }
}

}  // namespace tovira
