#include "paste/x11/x11_keystrokes.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "paste/x11/chord_plan.h"
#include "paste/x11/key_tracker.h"
#include "stats/active_app/active_app.h"
#include "xlib/x11_errors.h"
#include "xlib/xinput_keys.h"

namespace tovira {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long the user gets to let go of the hotkey's modifiers before they are lifted for them.
constexpr auto MODIFIER_GRACE = 300ms;
// The key state is read again at each key event the tracker sees, and at least this often.
constexpr auto MODIFIER_POLL = 4ms;
// How long the tracker follows each key event as it comes once a keystroke is announced.
constexpr auto ATTENTION_SPAN = 1s;

bool is_lock_key(KeySym sym) {
  return sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Scroll_Lock;
}

}  // namespace

class X11Keystrokes::Impl {
 public:
  explicit Impl(X11KeystrokeOptions options) : options_(std::move(options)) {
    display_ = x11::open_display();
    if (display_ == nullptr) {
      problem_ = "cannot open the X display";
      return;
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(display_, &event, &error, &major, &minor) == 0) {
      problem_ = "the X server has no XTEST extension";
      return;
    }
    // Keystrokes still go through while another client has grabbed the server.
    XTestGrabControl(display_, True);
    // Xlib fetches the keyboard maps at their first use: that happens now, in the background,
    // not in the first paste after a release.
    preparing_ = std::thread([this] {
      const std::lock_guard lock(send_mutex_);
      modifier_keys();
      for (const KeySym sym : {XK_Control_L, XK_Shift_L, XK_v, XK_z, XK_Insert}) {
        XKeysymToKeycode(display_, sym);
      }
    });
  }

  ~Impl() {
    if (preparing_.joinable()) {
      preparing_.join();
    }
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void expect_keystroke() { tracker_.attend(ATTENTION_SPAN); }

  Attempt paste(const std::optional<std::string>& front_app) {
    const std::lock_guard lock(send_mutex_);
    if (auto problem = ready(); !problem.ok()) {
      return problem;
    }
    catch_up_with_keys();
    const std::string front = front_app ? *front_app : ask_front_app(options_.front_app);
    const auto held = wait_for_modifiers_released();
    switch (chord::paste_chord_for(front)) {
      case chord::PasteChord::ShiftInsert: {
        const auto failure = options_.copy_to_selection
                                 ? options_.copy_to_selection()
                                 : std::optional<std::string>("no primary selection available");
        if (failure) {
          log_line("Keystroke error: " + *failure);
          return Attempt::worth_retrying(*failure);
        }
        return send({XK_Shift_L, XK_Insert}, held);
      }
      case chord::PasteChord::ControlShiftV:
        return send({XK_Control_L, XK_Shift_L, XK_v}, held);
      case chord::PasteChord::ControlV:
        break;
    }
    return send({XK_Control_L, XK_v}, held);
  }

  Attempt undo() {
    const std::lock_guard lock(send_mutex_);
    if (auto problem = ready(); !problem.ok()) {
      return problem;
    }
    catch_up_with_keys();
    return send({XK_Control_L, XK_z}, wait_for_modifiers_released());
  }

 private:
  // A display that could not be opened at start-up stays unopened.
  [[nodiscard]] Attempt ready() const {
    if (problem_.empty()) {
      return Attempt::succeeded();
    }
    log_line("Keystroke error: " + problem_);
    return Attempt::failed(problem_);
  }

  // The tracker follows keys as they come from here on. Unless it already did (the keystroke was
  // announced), it first reads what waited, so that a keymap changed just before counts.
  void catch_up_with_keys() {
    if (tracker_.attend(ATTENTION_SPAN)) {
      tracker_.sync();
    }
  }

  // Which keys are modifiers changes only with the keyboard mapping: the round trip that asks is
  // made again only once the tracker has seen the mapping change (each time without a tracker).
  std::vector<int> modifier_keys() {
    const std::optional<std::uint64_t> mapping = tracker_.mapping_changes();
    if (!mapping || !modifiers_ || modifiers_->mapping != *mapping) {
      modifiers_ = Modifiers{mapping.value_or(0), look_up_modifier_keys()};
    }
    return modifiers_->keys;
  }

  std::vector<int> look_up_modifier_keys() {
    std::vector<int> keys;
    x11::for_each_modifier_key(display_, [&](int modifier, KeyCode keycode) {
      if (modifier == LockMapIndex || is_lock_key(x11::keysym_at(display_, keycode, 0))) {
        return;
      }
      keys.push_back(keycode);
    });
    return keys;
  }

  std::vector<int> held_modifiers(const std::vector<int>& modifiers) {
    std::array<char, 32> keymap{};
    XQueryKeymap(display_, keymap.data());
    std::vector<int> held;
    for (const int key : modifiers) {
      if ((keymap[static_cast<std::size_t>(key / 8)] & (1 << (key % 8))) != 0) {
        held.push_back(key);
      }
    }
    return held;
  }

  // A hand lets go of the modifiers some tens of milliseconds after the trigger: the keys are read
  // again as soon as a key event shows, not on the next turn of a poll.
  std::vector<int> wait_for_modifiers_released() {
    const auto modifiers = modifier_keys();
    const auto deadline = SteadyClock::now() + MODIFIER_GRACE;
    while (true) {
      const std::uint64_t seen = tracker_.key_events();
      auto held = held_modifiers(modifiers);
      const auto now = SteadyClock::now();
      if (held.empty() || now >= deadline) {
        return held;
      }
      const auto wait = std::min<SteadyClock::duration>(MODIFIER_POLL, deadline - now);
      if (tracker_.working()) {
        tracker_.wait_for_key_event(seen, wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  }

  void emit(const std::vector<chord::KeyEvent>& events) {
    for (const auto& event : events) {
      XTestFakeKeyEvent(display_, static_cast<unsigned int>(event.keycode),
                        event.press ? True : False, CurrentTime);
    }
    XSync(display_, False);
  }

  // `held`: the modifiers still down after the wait for the user to let go of them.
  Attempt send(const std::vector<KeySym>& syms, const std::vector<int>& held) {
    std::vector<int> chord_keys;
    for (const KeySym sym : syms) {
      const KeyCode code = XKeysymToKeycode(display_, sym);
      if (code == 0) {
        const std::string reason = std::string("no key for ") + XKeysymToString(sym);
        log_line("Keystroke error: " + reason);
        return Attempt::failed(reason);
      }
      chord_keys.push_back(code);
    }
    x11::take_error();
    emit(chord::release_then_chord(held, chord_keys));
    if (!held.empty()) {
      tracker_.sync();
      emit(chord::press_back(held, [this](int key) { return tracker_.is_down(key); }));
    }
    // Typically a window that went away under the chord: the next one may land.
    if (const int error = x11::take_error(); error != 0) {
      const std::string reason =
          "the X server refused the keystroke (error " + std::to_string(error) + ")";
      log_line("Keystroke error: " + reason);
      return Attempt::worth_retrying(reason);
    }
    return Attempt::succeeded();
  }

  X11KeystrokeOptions options_;
  Display* display_ = nullptr;
  std::string problem_;
  std::mutex send_mutex_;
  KeyTracker tracker_;
  struct Modifiers {
    std::uint64_t mapping = 0;  // the tracker's count of mapping changes when they were looked up
    std::vector<int> keys;
  };
  std::optional<Modifiers> modifiers_;  // under send_mutex_
  std::thread preparing_;
};

X11Keystrokes::X11Keystrokes(X11KeystrokeOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

X11Keystrokes::~X11Keystrokes() = default;

Attempt X11Keystrokes::paste(double /*timeout_seconds*/) {
  return impl_->paste(std::nullopt);
}

Attempt X11Keystrokes::paste_into(const std::string& front_app, double /*timeout_seconds*/) {
  return impl_->paste(front_app);
}

void X11Keystrokes::expect_keystroke() {
  impl_->expect_keystroke();
}

Attempt X11Keystrokes::undo(double /*timeout_seconds*/) {
  return impl_->undo();
}

}  // namespace tovira
