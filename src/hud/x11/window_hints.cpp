/*
 * Asks the X server who owns the compositing selection, and writes a window's desktop property,
 * also messaging the window manager when the window is mapped.
 */
#include "hud/x11/window_hints.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace tovira::x11_hud {

namespace {

constexpr unsigned long ALL_DESKTOPS = 0xFFFFFFFFUL;
// EWMH source indication: a normal application.
constexpr long SOURCE_APPLICATION = 1;

}  // namespace

bool compositing_manager_running(void* display) {
  auto* dpy = static_cast<Display*>(display);
  if (dpy == nullptr) {
    return false;
  }
  // The selection is named per screen: _NET_WM_CM_S0 for screen 0.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy));
  const Atom selection = XInternAtom(dpy, name.c_str(), False);
  return XGetSelectionOwner(dpy, selection) != None;
}

void show_on_all_desktops(void* display, unsigned long window, bool mapped) {
  auto* dpy = static_cast<Display*>(display);
  if (dpy == nullptr || window == 0) {
    return;
  }
  const Atom desktop = XInternAtom(dpy, "_NET_WM_DESKTOP", False);
  // Format-32 properties are passed to Xlib as longs.
  const unsigned long value = ALL_DESKTOPS;
  XChangeProperty(dpy, window, desktop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  // The window manager reads the property at mapping time, so a window already mapped has to ask
  // for the change with a message as well.
  if (mapped) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = desktop;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ALL_DESKTOPS);
    event.xclient.data.l[1] = SOURCE_APPLICATION;
    // Sent to the root window with these masks, the event reaches the window manager, which
    // selects for them there.
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }
  // Xlib buffers requests; without the flush they could wait until some later call sends them.
  XFlush(dpy);
}

}  // namespace tovira::x11_hud
