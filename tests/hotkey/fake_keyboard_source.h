#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "hotkey/keyboard_source.h"

namespace tovira::testing {

// A keyboard listener driven by the test: it delivers the keys it is told to, on the test's thread.
class FakeKeyboardSource : public KeyboardSource {
 public:
  explicit FakeKeyboardSource(int function_keys = 24) : function_keys_(function_keys) {}

  Started start(Listening listening) override {
    ++starts;
    if (start_outcome != Started::Outcome::listening) return {start_outcome, reason};
    listening_ = std::move(listening);
    return {};
  }
  void stop() override {
    ++stops;
    listening_.reset();
  }
  [[nodiscard]] std::optional<SpecialKey> function_key(int number) const override {
    if (number > function_keys_) return std::nullopt;
    return function_key_number(number);
  }

  void grab_cancel_key(std::function<void()> on_cancel) override {
    on_cancel_ = std::move(on_cancel);
  }
  void release_cancel_key() override { on_cancel_ = nullptr; }
  // Escape: false when not grabbed (it then goes to the application in front).
  bool press_cancel_key() {
    if (!listening_ || !on_cancel_) return false;
    on_cancel_();
    return true;
  }

  // False while stopped: keys typed then reach nobody.
  bool press(const Key& key) {
    if (!listening_) return false;
    listening_->on_press(key);
    return true;
  }
  bool release(const Key& key) {
    if (!listening_) return false;
    listening_->on_release(key);
    return true;
  }
  [[nodiscard]] const std::optional<Listening>& listening() const { return listening_; }
  // Another program takes the combination while listening: the source stops delivering.
  void take_combination() {
    auto listening = std::move(listening_);
    listening_.reset();
    if (listening && listening->on_taken) listening->on_taken(reason);
  }

  int starts = 0;
  int stops = 0;
  Started::Outcome start_outcome = Started::Outcome::listening;
  std::string reason = "taken by the test";  // of a refused start or a taken combination

 private:
  int function_keys_;
  std::optional<Listening> listening_;
  std::function<void()> on_cancel_;
};

}  // namespace tovira::testing
