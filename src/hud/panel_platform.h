#pragma once

class QWidget;

// The few window behaviours of the overlay panel that Qt does not expose for every platform.
namespace tovira::hud_platform {

// Whether the panel's translucent pixels will be blended with what lies beneath. Without that
// (X11 without a compositing manager) transparent corners come out black, so the panel is cut
// to its rounded shape with a mask and painted opaque.
bool translucency_available();

// Makes the panel show on every virtual desktop. Call it before each show: a window manager
// forgets a window's desktop when the window is hidden.
void show_on_all_desktops(QWidget& panel);

}  // namespace tovira::hud_platform
