#include "common/log.h"
#include "hotkey/keyboard_source.h"

namespace tovira {

namespace {

// Platforms without a backend yet: the hotkey is off, the rest of the application works.
class MissingKeyboardSource : public KeyboardSource {
 public:
  Started start(Listening /*listening*/) override {
    log_line("[Hotkey] No global keyboard listener on this platform; the global hotkey is off");
    return {Started::Outcome::no_desktop, "no global keyboard listener on this platform"};
  }
  void stop() override {}
};

}  // namespace

std::shared_ptr<KeyboardSource> make_missing_keyboard_source() {
  return std::make_shared<MissingKeyboardSource>();
}

}  // namespace tovira
