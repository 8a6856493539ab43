// The Linux family. An X11 session gets the X11 backends; a Wayland session gets, per need, the
// Wayland backend where the compositor offers its protocol, and says plainly what it lacks
// (linux_wayland.cpp).
#include <memory>
#include <string>
#include <utility>

#include "audio/portaudio/portaudio_backend.h"
#include "audio/pulse/pulse_backend.h"
#include "common/environment.h"
#include "common/log.h"
#include "config/config.h"
#include "config/keychain/keychain_store.h"
#include "hotkey/x11/x11_keyboard_source.h"
#include "hud/x11/x11_overlay_hints.h"
#include "paste/linux/dbus_notifier.h"
#include "paste/qt/qt_clipboard.h"
#include "paste/x11/x11_keystrokes.h"
#include "platform/linux_family.h"
#include "platform/platform.h"
#include "platform/session_plan.h"
#include "sound/sound.h"
#include "stats/active_app/x11/x11_front_app.h"

namespace tovira {

namespace linux_family {

PlatformBackends common_backends() {
  PlatformBackends backends;
  backends.display_name = "Linux";
  // PulseAudio's own client (PipeWire answers it too); PortAudio when no such server does.
  backends.capture = make_pulse_backend(make_portaudio_backend, "PortAudio");
  backends.notifier = std::make_shared<DbusNotifier>();
  backends.sound_commands = linux_sound_commands;
  backends.credentials = make_keychain_store();
  backends.overlay = make_x11_overlay_hints();
  return backends;
}

}  // namespace linux_family

namespace {

session::Facts session_facts() {
  session::Facts facts;
  facts.x11_display = environment_value("DISPLAY");
  // The settings window may change this later; the hotkey's own start then says what it chose.
  facts.input_devices_chosen = config.HOTKEY_INPUT_DEVICES();
  facts.input_devices_built = true;
  if (environment_value("WAYLAND_DISPLAY").empty()) {
    return facts;
  }
  linux_family::read_wayland_facts(facts);
  return facts;
}

PlatformBackends x11_backends() {
  auto clipboard = std::make_shared<QtClipboard>();
  X11KeystrokeOptions keystrokes;
  keystrokes.front_app = x11_front_app;
  keystrokes.copy_to_selection = [clipboard] { return clipboard->copy_to_selection(); };

  PlatformBackends backends = linux_family::common_backends();
  backends.name = "Linux (X11)";
  backends.keyboard = x11::make_x11_keyboard_source();
  backends.clipboard = clipboard;
  backends.keystrokes = std::make_shared<X11Keystrokes>(std::move(keystrokes));
  backends.front_app = x11_front_app;
  return backends;
}

}  // namespace

PlatformChoice choose_platform() {
  session::Facts facts = session_facts();
  PlatformChoice choice;
  if (facts.wayland) {
    choice = linux_family::wayland_choice(std::move(facts));
  } else {
    choice = {x11_backends(), session::plan(facts).reason};
  }
  log_line("[Platform] " + choice.reason);
  return choice;
}

}  // namespace tovira
