#pragma once

// What the key codes of an X display mean to the hotkey: the key a code is, whether it is the
// trigger, and which modifier bits carry Alt, Super and Num Lock.

#include <X11/Xlib.h>

#include "hotkey/keyboard_source.h"
#include "hotkey/keys.h"

namespace tovira::x11::listener {

// The key as the hotkey sees it. Raw events carry no modifier state, so Shift comes from the keys
// the listener itself knows to be held.
Key key_for(Display* display, unsigned keycode, bool shift_held);

struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned num_lock = Mod2Mask;
};

// Which ModN bit carries Alt, Super and Num Lock depends on the keymap.
ModifierMasks modifier_masks(Display* display);

bool trigger_matches(Display* display, unsigned keycode, const TriggerKey& trigger);

}  // namespace tovira::x11::listener
