#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hotkey/keyboard_source.h"
#include "hotkey/keys.h"

namespace tovira {

using HotkeyCallback = std::function<void()>;

struct HotkeyListenerOptions {
  // Runs one report; called on the listener's thread in the order of the reports. Default: a fresh
  // detached thread per report. It must hand the report on rather than run it in place when the
  // report may call stop() (the listener's lock is held while it is called).
  std::function<void(HotkeyCallback)> dispatch;
  // The keyboard-listener seam (the platform's, from the composition root); default: none, the
  // hotkey is off.
  std::shared_ptr<KeyboardSource> source;
  // Replace the HOTKEY_MODIFIERS / HOTKEY_KEY settings of `config` (tests, previews).
  std::optional<std::vector<std::string>> hotkey_modifiers;
  std::optional<std::string> hotkey_key;
  HotkeyLabels labels = HotkeyLabels::words;
};

// Setting names of the modifiers and of the named trigger keys.
const std::vector<std::pair<std::string, SpecialKey>>& MODIFIER_MAP();
const std::vector<std::pair<std::string, SpecialKey>>& SPECIAL_KEY_MAP();

// Why the combination cannot serve as the hotkey, naming the bad value; nothing when it can. A
// modifier or key name the listener does not know, and a key that types a character (space
// included) with no modifier, are refused rather than replaced by another combination.
std::optional<std::string> hotkey_setting_problem(const std::vector<std::string>& modifiers,
                                                  const std::string& key);

// The combination as the user reads it, e.g. "Super+Shift+Space" or "⌘ + ⇧ + Space".
std::string hotkey_label(const std::vector<std::string>& modifiers, const std::string& key,
                         HotkeyLabels labels);

// Where the listener stands.
enum class HotkeyStatus {
  stopped,
  listening,
  // No keyboard listener could be reached; a later start may try again.
  no_desktop,
  // Another program holds the combination; this listener reports nothing.
  taken,
  // The setting names no usable combination (see hotkey_setting_problem); nothing is listened to.
  refused,
};

// Turns global key events into hold-to-talk reports: one press report when the configured
// combination becomes fully held, one release report when it stops being fully held.
class HotkeyListener {
 public:
  // Either handler may be empty; the listener then still follows the combination.
  explicit HotkeyListener(HotkeyCallback on_press = {}, HotkeyCallback on_release = {},
                          HotkeyListenerOptions options = {});
  ~HotkeyListener();
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;

  // Starts global listening; does nothing when already started. A combination held by another
  // program is said once on the log and leaves the listener reporting nothing.
  void start();
  // Stops global listening and forgets all held keys, without a release report.
  void stop();
  // The combination as the user reads it, e.g. "Super+Shift+Space".
  [[nodiscard]] std::string get_hotkey_string() const;
  // Why the setting was refused; empty when it is usable.
  [[nodiscard]] const std::string& problem() const { return _problem; }
  [[nodiscard]] HotkeyStatus status() const { return _status; }
  // Runs (listener's thread) when another program takes the combination after a start that
  // succeeded; set before start().
  void set_on_taken(std::function<void(const std::string& reason)> on_taken) {
    _on_taken_later = std::move(on_taken);
  }

  // The key-down and key-up handlers given to the keyboard listener (its thread).
  void _on_key_press(const Key& key);
  void _on_key_release(const Key& key);

 private:
  [[nodiscard]] std::optional<SpecialKey> _get_modifier(const Key& key) const;
  [[nodiscard]] bool _is_trigger_key(const Key& key) const;
  [[nodiscard]] bool _check_hotkey_active() const;
  void _report(const HotkeyCallback& handler);
  void _on_taken(const std::string& reason);
  [[nodiscard]] std::vector<std::string> _modifier_setting() const;
  [[nodiscard]] std::string _key_setting() const;

  HotkeyCallback _on_press;
  HotkeyCallback _on_release;
  std::function<void(const std::string& reason)> _on_taken_later;
  HotkeyListenerOptions _options;
  std::set<SpecialKey> _required_modifiers;
  std::optional<TriggerKey> _trigger_key;
  bool _trigger_is_char = false;
  std::string _problem;
  std::set<SpecialKey> _pressed_modifiers;
  bool _trigger_pressed = false;
  bool _hotkey_active = false;
  std::shared_ptr<KeyboardSource> _listener;  // set while listening
  std::atomic<HotkeyStatus> _status{HotkeyStatus::stopped};
  std::mutex _lock;
};

}  // namespace tovira
