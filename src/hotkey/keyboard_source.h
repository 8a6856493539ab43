#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "hotkey/keys.h"

namespace tovira {

// The non-modifier key of a hotkey: a special key, or one lower-case character.
using TriggerKey = std::variant<SpecialKey, std::string>;

// A global keyboard listener: reports key-down and key-up events of every application on a thread
// of its own. One backend per platform; tests use a fake.
class KeyboardSource {
 public:
  using KeyHandler = std::function<void(const Key&)>;

  struct Listening {
    KeyHandler on_press;
    KeyHandler on_release;
    // The combination the user holds to dictate. A backend that can should keep these keys from
    // reaching the application in front while they are held (generic modifiers only; absent
    // trigger: nothing to consume).
    std::set<SpecialKey> modifiers;
    std::optional<TriggerKey> trigger;
    // Another program took the combination after the start (a new keymap moved it to keys held
    // by someone else). The source has stopped delivering when this runs; listener thread.
    std::function<void(const std::string& reason)> on_taken;
  };

  // How a start ended. Anything but `listening` leaves the source stopped: no handler runs.
  struct Started {
    enum class Outcome {
      listening,
      // The desktop could not be reached; the backend has said why on the log.
      no_desktop,
      // Another program holds the combination: both would act on every press.
      combination_taken,
    };
    Outcome outcome = Outcome::listening;
    std::string reason;  // what went wrong, for the caller's message

    [[nodiscard]] bool listening() const { return outcome == Outcome::listening; }
  };

  virtual ~KeyboardSource() = default;

  // Starts delivering events to the handlers and returns at once. A started source is stopped
  // before it is started again.
  virtual Started start(Listening listening) = 0;
  // Stops delivering; no handler runs once this returns (unless it is called from a handler).
  virtual void stop() = 0;

  // Takes Escape from the application in front, under any modifiers, until released: each press
  // runs `on_cancel` on the listener's thread. Works only while started; a backend that cannot
  // take keys ignores it. Either call may come from any thread and returns at once.
  virtual void grab_cancel_key(std::function<void()> /*on_cancel*/) {}
  virtual void release_cancel_key() {}

  // The combination as the desktop itself bound it, where the desktop decides (a shortcut
  // service that lets the user choose the keys); absent: the configured one applies.
  [[nodiscard]] virtual std::optional<std::string> bound_description() const {
    return std::nullopt;
  }

  // The function key fN, when this listener knows one.
  [[nodiscard]] virtual std::optional<SpecialKey> function_key(int number) const {
    return function_key_number(number);
  }
};

// Stands in where the platform has no global keyboard listener: starting it says so and fails.
std::shared_ptr<KeyboardSource> make_missing_keyboard_source();

}  // namespace tovira
