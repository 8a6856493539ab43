// The Linux family: X11 sessions today. A Wayland session still gets the X11 backends (through
// XWayland, where the compositor offers it) until it has its own.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "audio/portaudio/portaudio_backend.h"
#include "config/keychain/keychain_store.h"
#include "hotkey/x11/x11_keyboard_source.h"
#include "hud/x11/x11_overlay_hints.h"
#include "paste/linux/dbus_notifier.h"
#include "paste/qt/qt_clipboard.h"
#include "paste/x11/x11_keystrokes.h"
#include "platform/platform.h"
#include "stats/active_app/x11/x11_front_app.h"

namespace tovira {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string session_reason() {
  const std::string type = environment("XDG_SESSION_TYPE");
  const std::string display = environment("DISPLAY");
  if (type == "wayland" || !environment("WAYLAND_DISPLAY").empty()) {
    return "Wayland session; X11 backends through DISPLAY=" + display;
  }
  return "X11 session (DISPLAY=" + display + ")";
}

PlatformBackends x11_backends() {
  auto clipboard = std::make_shared<QtClipboard>();
  X11KeystrokeOptions keystrokes;
  keystrokes.front_app = x11_front_app;
  keystrokes.copy_to_selection = [clipboard] { return clipboard->copy_to_selection(); };

  PlatformBackends backends;
  backends.name = "Linux (X11)";
  backends.display_name = "Linux";
  backends.keyboard = x11::make_x11_keyboard_source();
  backends.capture = make_portaudio_backend();
  backends.clipboard = clipboard;
  backends.keystrokes = std::make_shared<X11Keystrokes>(std::move(keystrokes));
  backends.notifier = std::make_shared<DbusNotifier>();
  backends.front_app = x11_front_app;
  backends.sound_commands = linux_sound_commands;
  backends.credentials = make_keychain_store();
  backends.overlay = make_x11_overlay_hints();
  return backends;
}

}  // namespace

PlatformChoice choose_platform() {
  return {x11_backends(), session_reason()};
}

}  // namespace tovira
