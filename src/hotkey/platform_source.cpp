#include "common/log.h"
#include "hotkey/keyboard_source.h"

#if TOVIRA_HOTKEY_X11
#include "hotkey/x11/x11_keyboard_source.h"
#endif

namespace tovira {

namespace {

// Platforms without a backend yet: the hotkey is off, the rest of the application works.
class MissingKeyboardSource : public KeyboardSource {
 public:
  bool start(Listening /*listening*/) override {
    log_line("[Hotkey] No global keyboard listener on this platform; the global hotkey is off");
    return false;
  }
  void stop() override {}
};

}  // namespace

std::shared_ptr<KeyboardSource> make_platform_keyboard_source() {
#if TOVIRA_HOTKEY_X11
  return x11::make_x11_keyboard_source();
#else
  return std::make_shared<MissingKeyboardSource>();
#endif
}

}  // namespace tovira
