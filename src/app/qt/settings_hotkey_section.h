#pragma once

#include <string>
#include <utility>
#include <vector>

#include "hotkey/keys.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;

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

 protected:
  // `labels`: how the platform writes the hotkey for the user, which names the logo key.
  explicit HotkeySection(HotkeyLabels labels) : labels_(labels) {}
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
  HotkeyLabels labels_;
};

}  // namespace tovira
