#pragma once

namespace tovira {

// Linux (X11): Qt clipboard, XTest keystrokes, D-Bus notifications, the window-class query.
void install_linux_desktop();

}  // namespace tovira
