#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hotkey/keys.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tovira {

class Config;

// The settings window's hotkey: the combination, recorded as it is pressed, the mode, and how
// the keyboard is read. Part of SettingsWindow; UI thread.
class HotkeySection {
 public:
  QLineEdit* hotkey = nullptr;    // "super+shift+space"; records the combination pressed in it
  QLabel* hotkey_note = nullptr;  // why the hotkey does not work now
  QComboBox* mode = nullptr;
  QCheckBox* input_devices = nullptr;  // read the hotkey from the kernel's keyboard devices
  // Where the compositor's key bindings send the hotkey: what to add where, and a Copy button
  // that puts the lines on the clipboard. Absent where the program listens itself.
  QLabel* binding_note = nullptr;
  QPlainTextEdit* binding_lines = nullptr;
  QPushButton* binding_copy = nullptr;

 protected:
  // `labels`: how the platform writes the hotkey for the user, which names the logo key.
  // `bound_by`: the compositor whose key bindings send the hotkey, where no listener exists.
  explicit HotkeySection(HotkeyLabels labels, std::optional<std::string> bound_by = std::nullopt)
      : labels_(labels), bound_by_(std::move(bound_by)) {}
  ~HotkeySection() = default;

  // The combination and the mode.
  void add_hotkey_rows(QFormLayout& form);
  // How the keyboard is read, which takes effect at the next start.
  void add_listener_rows(QFormLayout& form);
  void load_hotkey(const Config& config) const;
  // The combination typed into the field: modifiers and key.
  [[nodiscard]] std::pair<std::vector<std::string>, std::string> typed_hotkey() const;
  [[nodiscard]] std::string chosen_mode() const;
  // Says next to the field why the hotkey cannot serve.
  void show_hotkey_note(const std::string& reason) const;

 private:
  // The compositor's lines for the hotkey the field holds.
  void show_binding_lines() const;

  HotkeyLabels labels_;
  std::optional<std::string> bound_by_;
};

}  // namespace tovira
