/*
 * Registers the X11 choices: the backend for clipboard, keystrokes and notifications, then the
 * front-application query and the sound commands.
 */
#include "paste/linux/linux_desktop.h"

#include <memory>

#include "app/sound/sound.h"
#include "paste/desktop_backend.h"
#include "paste/linux/dbus_notifier.h"
#include "paste/qt/qt_clipboard.h"
#include "paste/x11/x11_keystrokes.h"
#include "stats/active_app/active_app.h"
#include "stats/active_app/x11/x11_front_app.h"

namespace tovira {

void install_linux_desktop() {
  auto clipboard = std::make_shared<QtClipboard>();
  X11KeystrokeOptions options;
  options.front_app = x11_front_app;
  // The captured shared pointer gives the keystrokes the same clipboard object that is registered
  // below, and keeps it alive as long as this function exists.
  options.copy_to_selection = [clipboard] { return clipboard->copy_to_selection(); };
  set_desktop_backend(DesktopBackend{clipboard, std::make_shared<X11Keystrokes>(std::move(options)),
                                     std::make_shared<DbusNotifier>()});
  set_active_app_query(x11_front_app);
  set_sound_commands(linux_sound_commands);
}

}  // namespace tovira
