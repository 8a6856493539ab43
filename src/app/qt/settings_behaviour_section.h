#pragma once

#include <array>
#include <filesystem>
#include <string>

class QCheckBox;
class QGroupBox;
class QSpinBox;

namespace tovira {

class Config;

// The settings window's behaviour: the toggles kept in the settings file, the start at login
// and how many recordings stay on disk. Part of SettingsWindow; UI thread.
class BehaviourSection {
 public:
  QCheckBox* refine = nullptr;
  QCheckBox* low_latency = nullptr;
  QCheckBox* overlay = nullptr;
  QCheckBox* overlay_idle = nullptr;  // the overlay stays shown while idle
  QCheckBox* sounds = nullptr;
  QCheckBox* autostart = nullptr;    // an entry in the desktop's autostart folder
  QCheckBox* live_typing = nullptr;  // LIVE_TYPING, saved with the window's `.env` values
  QSpinBox* keep_recordings = nullptr;

 protected:
  // `autostart_file`: default ~/.config/autostart/tovira.desktop; `executable`, which the
  // entry starts: default this program.
  BehaviourSection(std::filesystem::path autostart_file, std::string executable);
  ~BehaviourSection() = default;

  QGroupBox* build_behaviour_group();
  // How many recordings stay on disk (keep_recordings).
  QGroupBox* build_recordings_group();
  void load_behaviour(const Config& config);
  // The toggles into the settings file, and the autostart entry written or removed.
  void store_behaviour(Config& config);

 private:
  // A toggle as the settings file names it, its box, and its value when never chosen.
  struct Toggle {
    const char* name;
    QCheckBox* box;
    bool by_default;
  };
  [[nodiscard]] std::array<Toggle, 5> toggles() const;
  void write_autostart(bool on);

  std::filesystem::path autostart_file_;
  std::string executable_;
};

}  // namespace tovira
