#pragma once

#include <QKeyEvent>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/qt/settings_behaviour_section.h"
#include "app/qt/settings_hotkey_section.h"
#include "app/qt/settings_microphone_section.h"
#include "app/qt/settings_service_section.h"
#include "app/services.h"
#include "hotkey/keys.h"

class QLabel;
class QPushButton;

namespace tovira {

class Config;

// The settings window: the service, the hotkey, the microphone and the toggles, for a user who
// never opens a `.env` file. Saving writes the key to the credential store only, the other
// service and hotkey settings to the per-user `.env`, the language and toggles to the settings
// file, and then has the running program take them (on_applied). UI thread.
//
// The window is made of its sections (settings_*_section.h): each builds its fields, fills them
// from the configuration and does what only it needs. Their fields are the window's, for tests.
class SettingsWindow : public QWidget,
                       public SettingsUi,
                       public ServiceSection,
                       public HotkeySection,
                       public MicrophoneSection,
                       public BehaviourSection {
 public:
  struct Options {
    // The input devices' names (the audio module's list); absent: only the system default.
    std::function<std::vector<std::string>()> microphones;
    // Called after a save, once the config holds the new values.
    std::function<void()> on_applied;
    std::filesystem::path user_env_file;   // default: Config::user_env_path()
    std::filesystem::path autostart_file;  // default: ~/.config/autostart/tovira.desktop
    std::string executable;                // for the autostart entry; default: this program
    // Runs the connection test off the UI thread; default: a detached thread.
    std::function<void(std::function<void()>)> run_in_background;
    // Which desktop backends this session uses and why, for the diagnostics line.
    std::string backends;
    // Listens to the chosen microphone while the window shows, for its level next to the choice;
    // absent: no level.
    std::shared_ptr<Recorder> recorder;
    // How the platform writes the hotkey for the user (the composition root's choice); it
    // decides what the field calls the logo key.
    HotkeyLabels hotkey_labels = HotkeyLabels::words;
  };

  SettingsWindow(Config& config, Options options);
  ~SettingsWindow() override;
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  void open(const std::string& focus) override;
  void open_on_hotkey(const std::string& reason) override;
  void set_on_applied(std::function<void()> on_applied) {
    options_.on_applied = std::move(on_applied);
  }

  // Checks and saves what the window shows; false (and the reason shown) when refused.
  bool save();

  // The window's own fields, for tests; the sections' are theirs.
  QLabel* backends = nullptr;
  QLabel* problem = nullptr;  // why the last save was refused
  QPushButton* save_button = nullptr;

 protected:
  // Escape closes the window, as in any settings window (the hotkey field keeps it while
  // recording).
  void keyPressEvent(QKeyEvent* event) override;
  // The microphone is listened to only while the window shows.
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void load();

  Config& config_;
  Options options_;
};

}  // namespace tovira
