#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hotkey/keyboard_source.h"

namespace tovira::x11 {

struct X11KeyboardSourceOptions {
  // The X display to listen on; absent: the DISPLAY environment variable.
  std::optional<std::string> display_name;
};

// Global keys on X11: XInput2 raw key events of every application, read on a connection and a
// thread of the listener's own. The trigger key of the combination is also grabbed under the
// combination's modifiers, so that holding the combination types nothing into the application in
// front; the trigger's own events then come from the grab.
std::shared_ptr<KeyboardSource> make_x11_keyboard_source(X11KeyboardSourceOptions options = {});

}  // namespace tovira::x11
