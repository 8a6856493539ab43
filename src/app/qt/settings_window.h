#pragma once

#include <QKeyEvent>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/services.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;

namespace tovira {

class Config;

// The settings window: the service, the hotkey, the microphone and the toggles, for a user who
// never opens a `.env` file. Saving writes the key to the credential store only, the other
// service and hotkey settings to the per-user `.env`, the language and toggles to the settings
// file, and then has the running program take them (on_applied). UI thread.
class SettingsWindow : public QWidget, public SettingsUi {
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
  };

  SettingsWindow(Config& config, Options options);
  ~SettingsWindow() override;

  void open(const std::string& focus) override;
  void open_on_hotkey(const std::string& reason) override;
  void set_on_applied(std::function<void()> on_applied) {
    options_.on_applied = std::move(on_applied);
  }

  // Checks and saves what the window shows; false (and the reason shown) when refused.
  bool save();
  // Starts one small authenticated request (GET {base}/models) in the background and returns;
  // the result shows in plain words when it comes back. The button stays off meanwhile.
  void test_connection();
  [[nodiscard]] bool testing() const { return testing_; }

  // The fields, for tests.
  QLineEdit* base_url = nullptr;
  QLineEdit* api_key = nullptr;
  QLabel* key_status = nullptr;
  QLineEdit* transcription_model = nullptr;
  QComboBox* language = nullptr;
  QLineEdit* refine_model = nullptr;
  QPushButton* test_button = nullptr;
  QLabel* test_result = nullptr;
  QLineEdit* hotkey = nullptr;    // "super+shift+space"; records the combination pressed in it
  QLabel* hotkey_note = nullptr;  // why the hotkey does not work now
  QComboBox* mode = nullptr;
  QComboBox* microphone = nullptr;
  QProgressBar* microphone_level = nullptr;  // 0-100, loudness on a 60 dB scale
  QLabel* microphone_note = nullptr;         // what to do, or why the microphone cannot be heard
  QTimer* level_timer = nullptr;             // reads the level while the window shows
  QCheckBox* refine = nullptr;
  QCheckBox* low_latency = nullptr;
  QCheckBox* overlay = nullptr;
  QCheckBox* sounds = nullptr;
  QCheckBox* autostart = nullptr;
  QSpinBox* keep_recordings = nullptr;
  QCheckBox* input_devices = nullptr;  // read the hotkey from the kernel's keyboard devices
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
  void write_autostart(bool on);
  void monitor_chosen_microphone();
  void show_level();

  Config& config_;
  Options options_;
  bool testing_ = false;
  bool monitoring_ = false;
};

}  // namespace tovira
