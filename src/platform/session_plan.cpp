#include "platform/session_plan.h"

namespace tovira::session {

namespace {

std::string desktop_part(const Facts& facts) {
  if (!facts.wayland) {
    std::string part = "Desktop: X11 (DISPLAY=" + facts.x11_display + ")";
    if (!facts.wayland_problem.empty()) {
      part += "; Wayland unreachable: " + facts.wayland_problem;
    }
    return part;
  }
  std::string part = "Desktop: Wayland (" +
                     (facts.compositor.empty() ? "unknown compositor" : facts.compositor) + ")";
  part += facts.x11_display.empty() ? ", no XWayland" : ", XWayland DISPLAY=" + facts.x11_display;
  return part;
}

}  // namespace

Plan plan(const Facts& facts) {
  Plan chosen;
  chosen.wayland = facts.wayland;
  if (!facts.wayland) {
    chosen.reason = desktop_part(facts) +
                    "; hotkey: XInput2; keystrokes: XTest; clipboard: X11 (Qt); front "
                    "application: EWMH";
    return chosen;
  }

  std::string hotkey;
  if (facts.input_devices_chosen && facts.input_devices_built) {
    chosen.hotkey = Hotkey::InputDevices;
    hotkey = "input devices (HOTKEY_INPUT_DEVICES)";
  } else if (facts.portal_global_shortcuts) {
    // The desktop owns the keys and says when the combination goes down and up: a real hold.
    chosen.hotkey = Hotkey::Portal;
    hotkey = "GlobalShortcuts portal";
  } else {
    chosen.hotkey = Hotkey::CompositorBinding;
    hotkey = "compositor binding (tovira --press/--release; no global listener";
    hotkey += facts.input_devices_chosen ? ", input devices not built in)" : ")";
  }

  std::string keystrokes;
  if (facts.virtual_keyboard) {
    chosen.keystrokes = Keystrokes::VirtualKeyboard;
    keystrokes = "virtual keyboard";
  } else if (facts.portal_remote_desktop) {
    // The consent dialog comes once, at start-up, never in the middle of a dictation.
    chosen.keystrokes = Keystrokes::Portal;
    keystrokes = "RemoteDesktop portal (consent asked at start)";
  } else {
    // XTest through XWayland would reach X11 windows only: a paste into a Wayland window would
    // vanish without a word.
    chosen.keystrokes = Keystrokes::None;
    keystrokes = "none (no virtual-keyboard protocol; text stays on the clipboard)";
    chosen.keystrokes_notice =
        "This desktop does not offer virtual keyboards: dictated text stays on the clipboard; "
        "press Ctrl+V";
  }

  std::string clipboard;
  if (facts.data_control) {
    chosen.clipboard = Clipboard::DataControl;
    clipboard = "data-control";
  } else {
    chosen.clipboard = Clipboard::Qt;
    clipboard = facts.x11_display.empty() ? "Qt (Wayland, needs focus)"
                                          : "X11 through XWayland (no data-control protocol)";
    chosen.clipboard_notice =
        facts.x11_display.empty()
            ? "This desktop does not offer clipboard access without focus: Tovira's clipboard "
              "works only while one of its windows has focus; dictations are kept in the history"
            : "This desktop does not offer clipboard access without focus: Tovira uses the X11 "
              "clipboard through XWayland, which Wayland windows see only where the desktop "
              "shares it";
  }

  std::string front_app;
  if (facts.foreign_toplevel) {
    chosen.front_app = FrontApp::ForeignToplevel;
    front_app = "foreign-toplevel";
  } else {
    // An X11 lookup through XWayland would name an X11 window that is not in front.
    chosen.front_app = FrontApp::None;
    front_app = "unknown (no foreign-toplevel protocol)";
  }

  chosen.reason = desktop_part(facts) + "; hotkey: " + hotkey + "; keystrokes: " + keystrokes +
                  "; clipboard: " + clipboard + "; front application: " + front_app;
  return chosen;
}

std::string compositor_name(const std::string& xdg_current_desktop, bool sway_socket,
                            bool hyprland_signature) {
  if (hyprland_signature) {
    return "Hyprland";
  }
  if (sway_socket) {
    return "sway";
  }
  // Several names may be listed ("sway:wlroots"); the first is the desktop's own.
  return xdg_current_desktop.substr(0, xdg_current_desktop.find(':'));
}

}  // namespace tovira::session
