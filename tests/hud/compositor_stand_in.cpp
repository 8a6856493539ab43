/*
 * Opens its own X connection and makes an unmapped 1x1 window the owner of _NET_WM_CM_S followed
 * by the default screen's number; without a display the object stays inert and reports no
 * ownership.
 */
#include "compositor_stand_in.h"

#include <X11/Xlib.h>

#include <string>

namespace tovira::test {

CompositorStandIn::CompositorStandIn() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  _display = display;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  _selection = XInternAtom(display, name.c_str(), False);
  _window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, _selection, _window, CurrentTime);
  // Waits until the server has processed the claim, so other connections see it once the
  // constructor returns.
  XSync(display, False);
}

CompositorStandIn::~CompositorStandIn() {
  auto* display = static_cast<Display*>(_display);
  if (display == nullptr) return;
  XDestroyWindow(display, _window);  // gives the selection up
  XCloseDisplay(display);
}

bool CompositorStandIn::owns_selection() const {
  auto* display = static_cast<Display*>(_display);
  return display != nullptr && XGetSelectionOwner(display, _selection) == _window;
}

}  // namespace tovira::test
