/*
 * Reaches the X server through Qt's own connection when built with TOVIRA_HUD_X11; without that,
 * or on another platform plugin, translucency counts as available and the desktop request does
 * nothing.
 */
#include "hud/panel_platform.h"

#include <QGuiApplication>
#include <QWidget>

#ifdef TOVIRA_HUD_X11
#include "hud/x11/window_hints.h"
#endif

namespace tovira::hud_platform {

namespace {

#ifdef TOVIRA_HUD_X11
void* x11_display() {
  if (auto* x11 =
          qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
    return x11->display();
  }
  return nullptr;
}
#endif

}  // namespace

bool translucency_available() {
#ifdef TOVIRA_HUD_X11
  if (void* display = x11_display()) {
    return x11_hud::compositing_manager_running(display);
  }
#endif
  return true;
}

void show_on_all_desktops(QWidget& panel) {
#ifdef TOVIRA_HUD_X11
  if (void* display = x11_display()) {
    // winId() creates the native window if the panel has none yet, so this works before the first
    // show.
    x11_hud::show_on_all_desktops(display, static_cast<unsigned long>(panel.winId()),
                                  panel.isVisible());
  }
#else
  (void)panel;
#endif
}

}  // namespace tovira::hud_platform
