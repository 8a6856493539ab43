#include "stats/active_app/x11/x11_front_app.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "common/text.h"
#include "xlib/x11_errors.h"

namespace tovira {
namespace {

constexpr int MAX_WALK = 64;

std::mutex display_mutex;
Display* shared_display = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Reads one 32-bit item (a window or a cardinal) of a property.
std::optional<unsigned long> property_item(Display* display, Window window, const char* name,
                                           Atom type) {
  const Atom property = XInternAtom(display, name, True);
  if (property == 0) {
    return std::nullopt;
  }
  Atom actual_type = 0;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type,
                                        &actual_format, &count, &remaining, &data);
  std::optional<unsigned long> value;
  if (status == Success && data != nullptr && actual_format == 32 && count == 1) {
    value = *reinterpret_cast<unsigned long*>(data);  // format 32 items are longs in Xlib
  }
  if (data != nullptr) {
    XFree(data);
  }
  return value;
}

std::optional<std::string> window_class(Display* display, Window window) {
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(display, window, &hint) == 0) {
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (hint.res_class != nullptr && hint.res_class[0] != '\0') {
    name = hint.res_class;
  }
  if (hint.res_name != nullptr) {
    XFree(hint.res_name);
  }
  if (hint.res_class != nullptr) {
    XFree(hint.res_class);
  }
  return name;
}

std::optional<std::string> process_name(Display* display, Window window) {
  const auto pid = property_item(display, window, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || *pid == 0) {
    return std::nullopt;
  }
  std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) {
    return std::nullopt;
  }
  name = text::trim(name);
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

// Without a window manager there is no _NET_ACTIVE_WINDOW: walk up from the focus window to the
// first window that carries a class.
Window focused_client(Display* display) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  const Window root = DefaultRootWindow(display);
  for (int step = 0; step < MAX_WALK && focus != 0 && focus != PointerRoot && focus != root;
       ++step) {
    if (window_class(display, focus)) {
      return focus;
    }
    Window parent = 0;
    Window tree_root = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, focus, &tree_root, &parent, &children, &count) == 0) {
      return 0;
    }
    if (children != nullptr) {
      XFree(children);
    }
    focus = parent;
  }
  return 0;
}

std::string query(Display* display) {
  const Window root = DefaultRootWindow(display);
  Window window = 0;
  if (const auto active = property_item(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
    window = static_cast<Window>(*active);
  }
  if (window == 0) {
    window = focused_client(display);
  }
  if (window == 0) {
    return "Unknown";
  }
  if (auto name = window_class(display, window)) {
    return *name;
  }
  if (auto name = process_name(display, window)) {
    return *name;
  }
  return "Unknown";
}

}  // namespace

std::string x11_front_app() {
  x11::prepare_xlib();
  const std::lock_guard lock(display_mutex);
  if (shared_display == nullptr) {
    shared_display = XOpenDisplay(nullptr);
  }
  if (shared_display == nullptr) {
    return "Unknown";
  }
  x11::take_error();
  // Every request of the query waits for its reply, so its errors are in when it returns: no
  // XSync, which would cost one more round trip on each paste.
  std::string name = query(shared_display);
  x11::take_error();  // a window that vanished mid-query simply gave no name
  return name;
}

}  // namespace tovira
