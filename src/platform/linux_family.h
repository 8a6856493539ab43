#pragma once

#include "platform/platform.h"
#include "platform/session_plan.h"

// The parts of the Linux family's composition that its two halves share: linux_x11.cpp (the
// session's facts, the X11 backends, the choice) and linux_wayland.cpp (the compositor's and the
// portals' offers, the Wayland backends).
namespace tovira::linux_family {

// What every Linux session uses alike: capture, notifications, sounds, credentials and the
// overlay's hints.
PlatformBackends common_backends();

// Adds to `facts` what the compositor at WAYLAND_DISPLAY offers, and the portals when a need is
// left open; a compositor that cannot be reached leaves its problem there instead.
void read_wayland_facts(session::Facts& facts);

// The backends of a Wayland session, as far as the compositor and the portals offer them.
PlatformChoice wayland_choice(session::Facts facts);

}  // namespace tovira::linux_family
