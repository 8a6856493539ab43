#include "common/log.h"
#include "hotkey/keyboard_source.h"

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

std::shared_ptr<KeyboardSource> make_missing_keyboard_source() {
  return std::make_shared<MissingKeyboardSource>();
}

}  // namespace tovira
