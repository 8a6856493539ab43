#pragma once

#include <functional>
#include <optional>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tovira {

class Config;

// The settings window's speech service: where it is, the key, the models and the language, and
// a test of the connection. Part of SettingsWindow; UI thread.
class ServiceSection {
 public:
  QLineEdit* base_url = nullptr;
  // Beside the base URL: plain http beyond this machine and its network sends the key unencrypted.
  QLabel* url_warning = nullptr;
  QLineEdit* api_key = nullptr;
  QLabel* key_status = nullptr;  // whether a key is stored; the key itself is never shown
  QLineEdit* transcription_model = nullptr;
  QComboBox* language = nullptr;
  QLineEdit* refine_model = nullptr;
  // TRANSCRIPTION_MODE: the recording uploaded at the release, or a realtime session while the
  // user speaks; the session's address (empty: from the base URL) and model (empty: the
  // transcription model), with the same warning as the base URL's for plain ws.
  QComboBox* transcription_mode = nullptr;
  QLineEdit* realtime_url = nullptr;
  QLabel* realtime_url_warning = nullptr;
  QLineEdit* realtime_model = nullptr;

  // The connection test: its button, and what came of it.
  QPushButton* test_button = nullptr;
  QLabel* test_result = nullptr;

  // Tests both endpoints a dictation uses (check_connection) in the background and returns; the
  // result shows in plain words when it comes back. The button stays off meanwhile. Runs without
  // a key for a service on this machine or the local network.
  void test_connection();
  [[nodiscard]] bool testing() const { return testing_; }

 protected:
  // `run_in_background` runs the connection test off the UI thread; absent: a detached thread.
  ServiceSection(Config& config, std::function<void(std::function<void()>)> run_in_background);
  ~ServiceSection() = default;

  // The section's group; `owner` is the window it shows in.
  QGroupBox* build_service_group(QWidget& owner);
  void load_service();
  // Puts a typed key into the credential store and empties the field; why it could not be
  // stored, nothing when it was (or when no key was typed).
  std::optional<std::string> store_typed_key();
  void show_key_status(bool stored);
  // Whether the base URL typed is on this machine or the local network, where a key is optional.
  [[nodiscard]] bool key_optional() const;

 private:
  Config& config_;
  std::function<void(std::function<void()>)> run_in_background_;
  // The key's status and the address's warning, for the base URL typed.
  void show_address_notes() const;
  // The realtime rows: on only in realtime mode, their placeholders from the fields above.
  void show_realtime_notes() const;

  QWidget* owner_ = nullptr;
  bool testing_ = false;
  bool key_stored_ = false;
};

}  // namespace tovira
