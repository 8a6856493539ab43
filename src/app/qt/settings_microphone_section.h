#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/recorder.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QProgressBar;
class QTimer;
class QWidget;

namespace tovira {

class Config;

// The settings window's microphone: the choice of input device and, while the window shows, its
// live level next to it. Part of SettingsWindow; UI thread.
class MicrophoneSection {
 public:
  QComboBox* microphone = nullptr;
  QProgressBar* microphone_level = nullptr;  // 0-100, loudness on a 60 dB scale
  QLabel* microphone_note = nullptr;         // what to do, or why the microphone cannot be heard
  QTimer* level_timer = nullptr;             // reads the level while the window shows

 protected:
  // `microphones` lists the input devices' names (absent: only the system default);
  // `recorder` listens to the chosen one for its level (absent: no level).
  MicrophoneSection(std::shared_ptr<Recorder> recorder,
                    std::function<std::vector<std::string>()> microphones);
  ~MicrophoneSection();

  // The choice and its level; `owner` is the window they show in.
  void add_microphone_rows(QFormLayout& form, QWidget& owner);
  void load_microphone(const Config& config);
  [[nodiscard]] std::string chosen_microphone() const;
  // The microphone is listened to only while the window shows.
  void start_listening();
  void stop_listening();

 private:
  void monitor_chosen_microphone();
  void show_level();

  std::shared_ptr<Recorder> recorder_;
  std::function<std::vector<std::string>()> microphones_;
  bool monitoring_ = false;
};

}  // namespace tovira
