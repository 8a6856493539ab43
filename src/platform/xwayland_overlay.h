#pragma once

#include <memory>

#include "hud/overlay_hints.h"

namespace tovira {

// The overlay's hints when Qt runs through XWayland in a Wayland session: the X11 ones, and the
// panel kept out of the compositor's window management (override-redirect). A managed XWayland
// window is tiled and focused like any other by sway, which would take the focus, and the paste,
// from the window the text is for; an unmanaged one stays where it is put, above the others.
std::shared_ptr<OverlayHints> make_xwayland_overlay_hints(std::shared_ptr<OverlayHints> x11_hints);

}  // namespace tovira
