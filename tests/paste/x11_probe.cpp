/*
 * Asks the X server that DISPLAY names which keycodes are down, on a connection of its own per
 * call; a lone -1 means no connection, as distinct from no keys.
 */
#include "x11_probe.h"

#include <X11/Xlib.h>

#include <array>

namespace tovira::test {

std::vector<int> keys_down() {
  std::vector<int> keys;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {-1};
  std::array<char, 32> keymap{};
  XQueryKeymap(display, keymap.data());
  // One bit per keycode: 37 is bit 5 of byte 4.
  for (int key = 0; key < 256; ++key) {
    if ((keymap[static_cast<std::size_t>(key / 8)] & (1 << (key % 8))) != 0) keys.push_back(key);
  }
  XCloseDisplay(display);
  return keys;
}

}  // namespace tovira::test
