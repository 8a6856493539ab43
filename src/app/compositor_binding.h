#pragma once

#include <string>
#include <vector>

// Where no program may listen to the keyboard (Wayland without a portal for it), the desktop
// itself must send the hotkey: the lines that bind it there, for the compositor in use and the
// hotkey as configured. Pure functions.
namespace tovira::compositor_binding {

struct Lines {
  std::string where;  // the file or settings page they go in
  std::string text;   // to paste there, one binding a line
};

// `compositor` as the session names it ("sway", "Hyprland", "river", "GNOME", "KDE", ...; empty
// when unknown); `modifiers` and `key` as HOTKEY_MODIFIERS and HOTKEY_KEY hold them.
Lines for_compositor(const std::string& compositor, const std::vector<std::string>& modifiers,
                     const std::string& key);

}  // namespace tovira::compositor_binding
