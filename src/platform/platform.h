#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "config/credential_store.h"
#include "hotkey/keyboard_source.h"
#include "hud/overlay_hints.h"
#include "paste/desktop_backend.h"
#include "sound/sound.h"
#include "stats/active_app/active_app.h"

// The composition root's platform half: everything the program takes from the desktop it runs on,
// chosen in one place. The family is fixed by the build (TOVIRA_PLATFORM); within a family the
// session decides.
namespace tovira {

struct PlatformBackends {
  std::string name;                          // e.g. "Linux (X11)"
  std::string display_name;                  // for the user, e.g. "Linux"
  std::shared_ptr<KeyboardSource> keyboard;  // absent: no global hotkey
  std::shared_ptr<CaptureBackend> capture;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Keystrokes> keystrokes;
  std::shared_ptr<Notifier> notifier;
  ActiveAppQuery front_app;
  SoundCommands sound_commands;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<OverlayHints> overlay;
  HotkeyLabels hotkey_labels = HotkeyLabels::words;  // how the hotkey is written for the user
  // What the user is told once per run when the desktop lacks a way to paste, or to reach the
  // clipboard without focus (empty: nothing lacks).
  std::string paste_unavailable;
  std::string clipboard_limited;
  // Set where no program may listen to the keyboard and the compositor's own key bindings must
  // send the hotkey: the compositor's name ("sway"; empty when unknown).
  std::optional<std::string> hotkey_bound_by;
  // Keystrokes come from a keyboard of their own, so keys the user holds do not mix with them.
  bool keystrokes_apart = false;
};

struct PlatformChoice {
  PlatformBackends backends;
  std::string reason;  // why these backends, for the log and diagnostics
};

// Looks at the session and builds its backends, and logs one line naming each with why. Call
// once on the UI thread after the QApplication exists: the clipboard is served from that thread's
// event loop. Creating the backends touches no device; the keyboard and keystroke backends
// connect to the display.
PlatformChoice choose_platform();

}  // namespace tovira
