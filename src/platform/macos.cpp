// The macOS family: the Qt clipboard; keystrokes, notifications and the front application through
// `osascript`; sounds through `afplay`. No global keyboard listener yet.
#include <memory>
#include <utility>

#include "audio/portaudio/portaudio_backend.h"
#include "config/keychain/keychain_store.h"
#include "paste/macos/osascript_desktop.h"
#include "paste/qt/qt_clipboard.h"
#include "platform/platform.h"
#include "stats/active_app/macos/osascript_front_app.h"

namespace tovira {

PlatformChoice choose_platform() {
  PlatformBackends backends;
  backends.name = "macOS";
  backends.display_name = "macOS";
  backends.capture = make_portaudio_backend();
  backends.clipboard = std::make_shared<QtClipboard>();
  backends.keystrokes = std::make_shared<OsascriptKeystrokes>();
  backends.notifier = std::make_shared<OsascriptNotifier>();
  backends.front_app = osascript_front_app;
  backends.sound_commands = macos_sound_commands;
  backends.credentials = make_keychain_store();
  backends.overlay = std::make_shared<OverlayHints>();
  backends.hotkey_labels = HotkeyLabels::symbols;
  return {std::move(backends), "the build's platform family"};
}

}  // namespace tovira
