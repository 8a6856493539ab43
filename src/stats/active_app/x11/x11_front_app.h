#pragma once

#include <string>

namespace tovira {

// The class name (WM_CLASS) of the active window, e.g. "XTerm", "kitty", "firefox"; the process
// name when the window has no class; "Unknown" when no window is active or no display is reachable.
std::string x11_front_app();

}  // namespace tovira
