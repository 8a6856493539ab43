#pragma once

#include <memory>

#include "hud/overlay_hints.h"

namespace tovira {

// The overlay's hints in an X11 session, through Qt's X11 connection; the base behaviour when Qt
// runs on another platform plugin.
std::shared_ptr<OverlayHints> make_x11_overlay_hints();

}  // namespace tovira
