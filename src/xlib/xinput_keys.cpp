/*
 * Wraps the Xlib and XInput2 calls for watching keys as raw events and looking up what keycodes
 * mean. xinput_opcode() settles the protocol version and so comes before select_raw_keys(); its
 * result is also what handle_xinput_event() needs to tell XInput's events from others.
 */
#include "xlib/xinput_keys.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <array>

#include "xlib/x11_errors.h"

namespace tovira::x11 {

Display* open_display(const char* name) {
  prepare_xlib();
  return XOpenDisplay(name);
}

std::optional<int> xinput_opcode(Display* display, int least_minor) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = 2;
  int minor = 2;
  // XIQueryVersion overwrites major and minor with the server's answer. With `least_minor` 1, an
  // answer of 2.0 gives nullopt and 2.2 passes.
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error) == 0 ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2 ||
      (major == 2 && minor < least_minor)) {
    return std::nullopt;
  }
  return opcode;
}

void select_raw_keys(Display* display, bool hierarchy) {
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> keys{};
  XISetMask(keys.data(), XI_RawKeyPress);
  XISetMask(keys.data(), XI_RawKeyRelease);
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> devices{};
  XISetMask(devices.data(), XI_HierarchyChanged);
  std::array<XIEventMask, 2> masks{
      {{XIAllMasterDevices, static_cast<int>(keys.size()), keys.data()},
       {XIAllDevices, static_cast<int>(devices.size()), devices.data()}}};
  // The key mask comes first, so a count of 1 leaves out just the hierarchy mask.
  XISelectEvents(display, DefaultRootWindow(display), masks.data(), hierarchy ? 2 : 1);
}

bool handle_xinput_event(Display* display, XEvent& event, int opcode,
                         const std::function<void(const XInputEvent&)>& on_event) {
  XGenericEventCookie* cookie = &event.xcookie;
  if (cookie->type != GenericEvent || cookie->extension != opcode) {
    return false;
  }
  if (XGetEventData(display, cookie) == 0) {
    // Still one of XInput's events, but without data there is nothing to report or free.
    return true;
  }
  XInputEvent seen{cookie->evtype, std::nullopt};
  if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    // The fields are copied, so the key outlives XFreeEventData.
    seen.key = RawKey{raw->detail, cookie->evtype == XI_RawKeyPress, raw->time, raw->sourceid};
  }
  on_event(seen);
  XFreeEventData(display, cookie);
  return true;
}

KeySym keysym_at(Display* display, unsigned keycode, int level) {
  return XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, level);
}

void for_each_modifier_key(Display* display,
                           const std::function<void(int modifier, KeyCode keycode)>& visit) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) {
    return;
  }
  for (int modifier = ShiftMapIndex; modifier <= Mod5MapIndex; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      // One row of `max_keypermod` keycodes per modifier, unused places being 0: with 4 to a row,
      // Mod1 (index 3) has entries 12 to 15.
      const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
      if (code != 0) {
        visit(modifier, code);
      }
    }
  }
  XFreeModifiermap(map);
}

}  // namespace tovira::x11
