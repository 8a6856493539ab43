#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "paste/desktop_backend.h"

namespace tovira {

struct WaylandKeystrokeOptions {
  // Names the front application (its app_id); decides which chord pastes there. Asked with a time
  // limit, like every front-application query.
  std::function<std::string()> front_app;
  // A WAYLAND_DISPLAY value; absent: the environment's.
  std::optional<std::string> display;
};

// Paste and undo chords typed by a virtual keyboard of our own (zwp_virtual_keyboard_v1) on the
// first seat, over a connection of its own. The compositor keeps each keyboard's modifier state
// apart and hands the application the state of the keyboard that typed last, so modifiers the
// user still holds from the hotkey do not join our chord and need no waiting for.
//
// nullptr and `reason` set when the compositor is unreachable, lacks the protocol or refuses the
// keyboard.
std::shared_ptr<Keystrokes> make_wayland_keystrokes(WaylandKeystrokeOptions options,
                                                    std::string& reason);

}  // namespace tovira
