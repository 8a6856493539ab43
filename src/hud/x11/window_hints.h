#pragma once

// X11 window hints for the overlay panel. The display is an Xlib `Display*` passed opaquely so
// that this header pulls in no X header (Xlib's macros clash with Qt's names).
namespace tovira::x11_hud {

// Whether a compositing manager owns _NET_WM_CM_S<n> for the display's default screen, i.e.
// whether translucent window pixels are blended with what lies beneath.
bool compositing_manager_running(void* display);

// Puts `window` on every virtual desktop (_NET_WM_DESKTOP = 0xFFFFFFFF). The property is read by
// the window manager when the window is mapped; a mapped window is also moved by asking the
// window manager through the root window.
void show_on_all_desktops(void* display, unsigned long window, bool mapped);

}  // namespace tovira::x11_hud
