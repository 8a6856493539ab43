#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <optional>

namespace tovira::x11 {

// A connection with the recording error handler in place; nullptr names $DISPLAY.
Display* open_display(const char* name = nullptr);

// XInput's major opcode when the server speaks XInput 2.`least_minor` or later. The client
// announces 2.2: from then on raw events keep coming while another client grabs the keyboard.
std::optional<int> xinput_opcode(Display* display, int least_minor);

// Raw presses and releases of every key of the master devices, seen whoever has the focus or the
// grab; with `hierarchy`, also the devices coming and going.
void select_raw_keys(Display* display, bool hierarchy);

struct RawKey {
  int keycode;
  bool down;
  Time time;
  int source;  // the slave device it came from
};

struct XInputEvent {
  int type;                   // XI_RawKeyPress, XI_HierarchyChanged, ...
  std::optional<RawKey> key;  // for the raw key events
};

// Whether `event` is one of XInput's; `on_event` sees it while its data is fetched.
bool handle_xinput_event(Display* display, XEvent& event, int opcode,
                         const std::function<void(const XInputEvent&)>& on_event);

// The symbol on `level` of the key's first group.
KeySym keysym_at(Display* display, unsigned keycode, int level);

// Each key bound to a modifier, with the modifier's map index (ShiftMapIndex .. Mod5MapIndex).
void for_each_modifier_key(Display* display,
                           const std::function<void(int modifier, KeyCode keycode)>& visit);

}  // namespace tovira::x11
