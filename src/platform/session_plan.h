#pragma once

#include <string>

// Which backend serves each need in a Linux session, decided from what the session offers. Kept
// apart from building the backends so the decisions can be tested without a desktop.
namespace tovira::session {

struct Facts {
  // WAYLAND_DISPLAY set and a compositor answered there.
  bool wayland = false;
  // WAYLAND_DISPLAY set but nothing answered: why (the session then runs as X11).
  std::string wayland_problem;
  std::string compositor;   // "sway", "Hyprland", ...; empty when unknown
  std::string x11_display;  // DISPLAY (XWayland in a Wayland session); empty when unset
  // The compositor's globals.
  bool virtual_keyboard = false;
  bool data_control = false;
  bool foreign_toplevel = false;
  // The desktop portals the session offers (GNOME and KDE Plasma give these instead).
  bool portal_remote_desktop = false;
  bool portal_global_shortcuts = false;
  // HOTKEY_INPUT_DEVICES asked for the kernel's keyboard devices, and this build can read them.
  bool input_devices_chosen = false;
  bool input_devices_built = false;
};

enum class Hotkey { X11, CompositorBinding, InputDevices, Portal };
enum class Keystrokes { X11, VirtualKeyboard, Portal, None };
enum class Clipboard { Qt, DataControl };
enum class FrontApp { X11, ForeignToplevel, None };

struct Plan {
  bool wayland = false;
  Hotkey hotkey = Hotkey::X11;
  Keystrokes keystrokes = Keystrokes::X11;
  Clipboard clipboard = Clipboard::Qt;
  FrontApp front_app = FrontApp::X11;
  // One line for the log and About: the desktop and each backend with why.
  std::string reason;
  // What the user must be told once, when a need has no backend (empty: nothing to tell).
  std::string keystrokes_notice;
  std::string clipboard_notice;
};

Plan plan(const Facts& facts);

// The compositor's name from the variables it sets for its clients; empty when none is known.
std::string compositor_name(const std::string& xdg_current_desktop, bool sway_socket,
                            bool hyprland_signature);

}  // namespace tovira::session
