#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hotkey/keyboard_source.h"

namespace tovira {

namespace evdev {

// Where the reader finds the kernel's event devices. The real one looks in /dev/input; tests hand
// the reader pipes instead.
class InputDevices {
 public:
  struct Opened {
    int fd = -1;    // a keyboard, open read-only and non-blocking; the reader then owns it
    int error = 0;  // why it could not be opened (errno); neither: not a keyboard
  };

  virtual ~InputDevices() = default;
  // The event devices present now.
  virtual std::vector<std::string> list() = 0;
  virtual Opened open(const std::string& path) = 0;
  // A descriptor that turns readable when devices come or their permissions change, for the
  // reader to own, drain and then list again; -1 when devices cannot be watched.
  virtual int watch() = 0;
  // The keys a device holds down now (after the kernel dropped events); nothing when unknown.
  virtual std::optional<std::set<unsigned>> keys_down(int fd) = 0;
};

// The event devices under `folder` (/dev/input): keyboards are those that report letter keys and
// space. Watched with inotify.
std::shared_ptr<InputDevices> make_kernel_input_devices(std::string folder = "/dev/input");

// The keyboard reader over the given devices. Nothing is grabbed: the keys still reach the
// desktop, so the cancel key is seen but not taken.
std::shared_ptr<KeyboardSource> make_evdev_keyboard_source(std::shared_ptr<InputDevices> devices);

}  // namespace evdev

// Global keys read from every keyboard under /dev/input (the input group may read them), for
// desktops that offer programs no global keys of their own.
std::shared_ptr<KeyboardSource> make_evdev_keyboard_source();

}  // namespace tovira
