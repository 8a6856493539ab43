#pragma once

// One listening session of the X11 keyboard source: its connection, thread state and grabs, and
// what the source asks of it.

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "hotkey/keyboard_source.h"
#include "hotkey/x11/key_debouncer.h"

namespace tovira::x11::listener {

struct Session {
  Display* display = nullptr;
  Window root = 0;
  int xi_opcode = 0;
  int xkb_event_base = -1;
  bool detectable_repeat = false;  // the server sends this client repeats as presses only
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> connection_lost{false};
  bool taken = false;  // listener thread: another client took the combination after the start
  KeyboardSource::Listening listening;

  // Listener thread only, after start.
  KeyDebouncer debouncer;
  std::map<unsigned, Key> held;  // key code -> the key reported at its key-down
  std::set<unsigned> trigger_keycodes;
  std::set<std::pair<unsigned, unsigned>> grabs;  // (key code, modifier mask)

  // The cancel key: asked for from any thread, taken and given back by the listener thread.
  std::atomic<bool> cancel_wanted{false};
  std::mutex cancel_lock;
  std::function<void()> on_cancel;  // under cancel_lock
  std::set<std::pair<unsigned, unsigned>> cancel_grabs;
  std::set<unsigned> cancel_keycodes;

  ~Session();
};

constexpr const char* TAKEN_REASON = "the X server refused to grab its keys";

// The handler of a lost connection (XSetIOErrorExitHandler); `data` is the Session.
void on_connection_lost(Display* display, void* data);

// Tells the debouncer how the server repeats held keys: at all (XAutoRepeatOff, i.e. `xset r off`
// or a VNC server with a viewer attached, clears XKB's RepeatKeys) and which keys.
void follow_repeat_controls(Session& session);

// The listener thread: reads the connection until the session stops, loses it or is taken.
void run(const std::shared_ptr<Session>& session);

}  // namespace tovira::x11::listener
