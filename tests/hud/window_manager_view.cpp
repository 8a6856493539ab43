/*
 * Asks the X server how windows are stacked, which is active and whether one is visible. The
 * stacking and activity queries share one reader of root window properties, while visibility is
 * asked of the given window. Without a display connection, each query gives its empty answer: no
 * windows, 0 or false.
 */
#include "window_manager_view.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

namespace tovira::test {

WindowManagerView::WindowManagerView() : _display(XOpenDisplay(nullptr)) {}

WindowManagerView::~WindowManagerView() {
  if (_display != nullptr) {
    XCloseDisplay(static_cast<Display*>(_display));
  }
}

std::vector<unsigned long> WindowManagerView::root_windows(const char* property) const {
  auto* display = static_cast<Display*>(_display);
  std::vector<unsigned long> windows;
  if (display == nullptr) {
    return windows;
  }
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False),
                         0, 4096, False, XA_WINDOW, &type, &format, &count, &remaining, &data);
  // A property that is not set still returns Success, with type None and no items, so the status
  // alone does not prove there is a list to copy.
  if (status == Success && type == XA_WINDOW && format == 32 && data != nullptr) {
    // Format 32 arrives as an array of long, whatever the width of long.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    windows.assign(values, values + count);
  }
  // Xlib owns this buffer, so it is freed only after the copy, and also when the type or format
  // was refused.
  if (data != nullptr) {
    XFree(data);
  }
  return windows;
}

std::vector<unsigned long> WindowManagerView::stacking_order() const {
  return root_windows("_NET_CLIENT_LIST_STACKING");
}

unsigned long WindowManagerView::active_window() const {
  const auto active = root_windows("_NET_ACTIVE_WINDOW");
  return active.empty() ? 0 : active.front();
}

bool WindowManagerView::is_above(unsigned long upper, unsigned long lower) const {
  const auto order = stacking_order();
  const auto upper_at = std::find(order.begin(), order.end(), upper);
  const auto lower_at = std::find(order.begin(), order.end(), lower);
  // Later in the list means higher: with the order {7, 9}, is_above(9, 7) is true. A window is
  // never above itself.
  return upper_at != order.end() && lower_at != order.end() && upper_at > lower_at;
}

bool WindowManagerView::is_viewable(unsigned long window) const {
  auto* display = static_cast<Display*>(_display);
  XWindowAttributes attributes{};
  return display != nullptr && XGetWindowAttributes(display, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

}  // namespace tovira::test
