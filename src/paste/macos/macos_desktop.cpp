/*
 * Registers the macOS choices: a Qt clipboard with osascript keystrokes and notifications, then
 * the front-application query and the sound commands. The three backend objects are made without
 * links to one another.
 */
#include "paste/macos/macos_desktop.h"

#include <memory>

#include "app/sound/sound.h"
#include "paste/desktop_backend.h"
#include "paste/macos/osascript_desktop.h"
#include "paste/qt/qt_clipboard.h"
#include "stats/active_app/active_app.h"
#include "stats/active_app/macos/osascript_front_app.h"

namespace tovira {

void install_macos_desktop() {
  set_desktop_backend(DesktopBackend{std::make_shared<QtClipboard>(),
                                     std::make_shared<OsascriptKeystrokes>(),
                                     std::make_shared<OsascriptNotifier>()});
  set_active_app_query(osascript_front_app);
  set_sound_commands(macos_sound_commands);
}

}  // namespace tovira
