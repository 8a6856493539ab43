// The listener thread of the X11 keyboard source: reads its connection, turns the events into
// key presses and releases for the handlers, and follows keymap and repeat changes.
#include <X11/XKBlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "hotkey/x11/display_keys.h"
#include "hotkey/x11/key_grabs.h"
#include "hotkey/x11/listener_session.h"
#include "xlib/xinput_keys.h"

namespace tovira::x11::listener {

// Runs when the last shared_ptr goes, which after a detach is on the listener thread. The checks
// let a session that failed halfway through its start be destroyed as well.
Session::~Session() {
  if (display != nullptr) {
    XCloseDisplay(display);  // also ends its grabs
  }
  if (wake_fd >= 0) {
    close(wake_fd);
  }
}

void on_connection_lost(Display* /*display*/, void* data) {
  // Replaces Xlib's exit(): the listener ends, the application keeps running.
  static_cast<Session*>(data)->connection_lost = true;
}

namespace {

void cancel_pressed(Session& session) {
  std::function<void()> on_cancel;
  {
    // The handler is copied under the lock and called outside it, so it may itself ask for or
    // release the cancel key, which takes the same lock.
    const std::lock_guard lock(session.cancel_lock);
    on_cancel = session.on_cancel;
  }
  // A press can still be queued after the key was given back; it is then ignored.
  if (session.cancel_wanted && on_cancel) {
    try {
      on_cancel();
    } catch (const std::exception& error) {
      log_line(std::string("[Error] Cancel handler failed: ") + error.what());
    }
  }
}

bool is_shift(const Key& key) {
  return key.special == SpecialKey::shift_l || key.special == SpecialKey::shift_r;
}

// Reports each transition under a key that stays the same from press to release. If Shift goes
// down, then A, then Shift comes up first, A's release still reports the key stored at its press,
// not one looked up without Shift.
void deliver(Session& session, const std::vector<KeyDebouncer::Transition>& transitions) {
  for (const auto& transition : transitions) {
    // Tested before each transition, because the previous handler may have stopped the session.
    if (session.stopping || session.taken) {
      return;
    }
    Key key;
    if (transition.down) {
      bool shift_held = false;
      for (const auto& [code, held] : session.held) {
        shift_held = shift_held || is_shift(held);
      }
      key = key_for(session.display, transition.keycode, shift_held);
      session.held[transition.keycode] = key;
    } else {
      auto found = session.held.find(transition.keycode);
      // A release without a recorded press, such as a key already down when listening began, is
      // looked up without Shift.
      key = found != session.held.end() ? found->second
                                        : key_for(session.display, transition.keycode, false);
      session.held.erase(transition.keycode);
    }
    try {
      (transition.down ? session.listening.on_press : session.listening.on_release)(key);
    } catch (const std::exception& error) {
      log_line(std::string("[Error] Key handler failed: ") + error.what());
    }
  }
}

void feed(Session& session, unsigned keycode, bool down, Time time) {
  const auto server_ms = static_cast<std::uint32_t>(time);
  // Comparing the state before and after the call logs the message once, at the moment the
  // debouncer first sees such a pair.
  const bool pairs_seen = session.debouncer.pairs_seen();
  // Releases also carry the local clock, since run later expires them against monotonic_seconds
  // and not against server time.
  deliver(session, down ? session.debouncer.press(keycode, server_ms)
                        : session.debouncer.release(keycode, server_ms, monotonic_seconds()));
  if (!pairs_seen && session.debouncer.pairs_seen()) {
    log_line("[Hotkey] This display repeats held keys as release/press pairs; releases now wait " +
             std::to_string(KeyDebouncer::REPEAT_WINDOW_MS) + " ms for a repeat");
  }
}

void handle_event(Session& session, XEvent& event) {
  Display* display = session.display;
  const bool xinput = handle_xinput_event(display, event, session.xi_opcode, [&](const auto& seen) {
    if (seen.key) {
      feed(session, static_cast<unsigned>(seen.key->keycode), seen.key->down, seen.key->time);
    }
  });
  if (xinput) {
    return;
  }
  if (event.type == KeyPress || event.type == KeyRelease) {
    // Only the press cancels. There is no return here, so a key that is also the trigger is still
    // fed below.
    if (event.type == KeyPress && session.cancel_keycodes.contains(event.xkey.keycode)) {
      cancel_pressed(session);
    }
    // The grab's own events. While the grab is active the raw release of the trigger key is not
    // delivered, so the core release is the one that counts.
    if (session.trigger_keycodes.contains(event.xkey.keycode)) {
      feed(session, event.xkey.keycode, event.type == KeyPress, event.xkey.time);
    }
    return;
  }
  if (event.type == MappingNotify) {
    // Xlib's cached mapping must be refreshed first, or follow_keymap would look up key codes in
    // the old keymap.
    XRefreshKeyboardMapping(&event.xmapping);
    if (event.xmapping.request != MappingPointer) {
      follow_keymap(session);
    }
    return;
  }
  // All XKB events share one event type and differ by xkb_type. The base is -1 without the
  // extension.
  if (session.xkb_event_base >= 0 && event.type == session.xkb_event_base) {
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type == XkbMapNotify) {
      XkbRefreshKeyboardMapping(const_cast<XkbMapNotifyEvent*>(&xkb.map));
      follow_keymap(session);
    } else if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
      follow_keymap(session);
      follow_repeat_controls(session);
    } else if (xkb.any.xkb_type == XkbControlsNotify) {
      // The event says whether repeat is on, but not which keys repeat; only a per-key change
      // needs a query to the server.
      if ((xkb.ctrls.changed_ctrls & XkbPerKeyRepeatMask) != 0) {
        follow_repeat_controls(session);
      } else {
        session.debouncer.set_server_repeats(session.detectable_repeat &&
                                             (xkb.ctrls.enabled_ctrls & XkbRepeatKeysMask) != 0);
      }
    }
  }
}

}  // namespace

void follow_repeat_controls(Session& session) {
  XkbDescPtr keyboard = XkbAllocKeyboard();
  if (keyboard == nullptr) {
    // With the settings unreadable, the debouncer is told not to count on server repeats.
    session.debouncer.set_server_repeats(false);
    return;
  }
  bool on = false;
  if (XkbGetControls(session.display, XkbControlsEnabledMask | XkbPerKeyRepeatMask, keyboard) ==
          Success &&
      keyboard->ctrls != nullptr) {
    on = (keyboard->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
    std::bitset<256> repeating;
    for (std::size_t code = 0; code < repeating.size(); ++code) {
      // One bit per key code, eight to a byte: key code 38 is bit 6 of byte 4.
      repeating[code] = (keyboard->ctrls->per_key_repeat[code / 8] & (1U << (code % 8))) != 0;
    }
    session.debouncer.set_repeating_keys(repeating);
  }
  XkbFreeKeyboard(keyboard, 0, True);
  session.debouncer.set_server_repeats(session.detectable_repeat && on);
}

// Each round drains the X queue, delivers expired releases, then sleeps until input, a wake-up or
// the next deadline. The shared_ptr keeps the session alive even when stop has already dropped its
// own.
void run(const std::shared_ptr<Session>& session) {
  Display* display = session->display;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {session->wake_fd, POLLIN, 0}};
  auto ending = [&] { return session->stopping || session->connection_lost || session->taken; };
  while (!ending()) {
    // Events may already sit in Xlib's queue, where poll on the socket cannot see them, so the
    // queue must be empty before sleeping.
    while (!ending() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle_event(*session, event);
    }
    if (ending()) {
      break;
    }
    // Only now, with nothing left to read, can a held-back release be known to have no repeat.
    deliver(*session, session->debouncer.expire(monotonic_seconds()));
    int timeout_ms = -1;
    if (auto deadline = session->debouncer.deadline()) {
      // Rounded up, so that a deadline 12.3 ms away waits 13 ms and not 12, which would wake too
      // early and go round again. A deadline already past gives 0; without one, -1 waits
      // indefinitely.
      timeout_ms =
          std::max(0, static_cast<int>(std::ceil((*deadline - monotonic_seconds()) * 1000)));
    }
    // An interrupted poll need not write revents, so bits from the previous round must not linger.
    fds[0].revents = fds[1].revents = 0;
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      // Reading resets the eventfd counter, so several wake-ups merge into one. follow_cancel_key
      // then acts on the latest wish only.
      std::uint64_t wakes = 0;
      [[maybe_unused]] const ssize_t got = read(session->wake_fd, &wakes, sizeof wakes);
      if (session->stopping) {
        break;
      }
      follow_cancel_key(*session);
    }
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      session->connection_lost = true;
    }
  }
  // A requested stop is silent, even if the connection was lost or the combination taken
  // meanwhile.
  if (session->connection_lost && !session->stopping) {
    log_line("[Hotkey] The X display went away; the global hotkey is off");
  } else if (session->taken && !session->stopping && session->listening.on_taken) {
    session->listening.on_taken(TAKEN_REASON);
  }
}

}  // namespace tovira::x11::listener
