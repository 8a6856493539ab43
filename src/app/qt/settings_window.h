#pragma once

#include <QCloseEvent>
#include <QKeyEvent>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/qt/settings_behaviour_section.h"
#include "app/qt/settings_engine_section.h"
#include "app/qt/settings_hotkey_section.h"
#include "app/qt/settings_microphone_section.h"
#include "app/qt/settings_modes_section.h"
#include "app/qt/settings_service_section.h"
#include "app/qt/settings_words_section.h"
#include "app/services.h"
#include "hotkey/keys.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace tovira {

class Config;

// What the user chose when asked about unsaved changes on closing the window.
enum class UnsavedChoice { Save, Discard, Cancel };
// Asks "Save changes before closing?". A seam, so that tests never open a dialog.
using AskToSave = std::function<UnsavedChoice()>;

// The desktop's question, over `parent`.
AskToSave save_question(QWidget* parent);

// The settings window: the speech engine and its models, the service, the hotkey, the microphone
// and the toggles, for a user who never opens a `.env` file, on pages picked from a list at its
// side. Saving writes the key to the credential store only, the other service and hotkey settings
// to the per-user `.env`, the language and toggles to the settings file, and then has the running
// program take them (on_applied); the engine and the model in use apply as they are chosen. A
// dialog, so that tiling compositors float it. UI thread.
//
// The window is made of its sections (settings_*_section.h): each builds its fields, fills them
// from the configuration and does what only it needs. Their fields are the window's, for tests.
class SettingsWindow : public QWidget,
                       public SettingsUi,
                       public EngineSection,
                       public ServiceSection,
                       public HotkeySection,
                       public MicrophoneSection,
                       public BehaviourSection,
                       public WordsSection,
                       public ModesSection {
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
    // The compositor whose key bindings send the hotkey, where no global listener exists (its
    // lines are shown on the Hotkey page); absent: the program listens itself.
    std::optional<std::string> hotkey_bound_by;
    std::filesystem::path models_dir;  // default: models_dir()
    std::string hub_url;               // default: local_models::hub_url()
    // Loads a checkpoint for the speed test after a download; default: the real engine.
    std::function<whisper::LoadResult(const std::filesystem::path&)> load_engine;
    // Lets go of the built-in engine's model before the model in use is deleted.
    std::function<void()> unload_model;
    // Opens the history window; absent: the History page has no button for it.
    std::function<void()> open_history;
    // The wording files (vocabulary, replacements, modes) the dictation reads; absent: the
    // Words and Modes pages say that they are not read.
    std::shared_ptr<wording::WordingStore> wording;
    // The application in front (the platform's query), for a mode's match.
    std::function<std::string()> front_application;
    // How long "Use the application in front now" waits for the user to switch.
    int front_application_countdown_seconds = 3;
    // Import and export ask here for a file; default: the desktop's file dialogs.
    ChooseFile choose_file;
    // Closing with unsaved changes asks here; default: the desktop's question (save_question).
    AskToSave ask_to_save;
  };

  // The window's pages, in the order of the list at its side.
  enum class Page { General, Engine, Service, Words, Modes, Keys, History, About };

  SettingsWindow(Config& config, Options options);
  ~SettingsWindow() override;
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  void open(const std::string& focus) override;
  void open_on_hotkey(const std::string& reason) override;
  void set_on_applied(std::function<void()> on_applied) {
    options_.on_applied = std::move(on_applied);
  }

  // Checks and saves what the window shows; false (and the reason shown) when refused or when
  // any part of it could not be written.
  bool save();

  // Whether a field differs from what the window loaded or last saved.
  [[nodiscard]] bool has_unsaved_changes();

  void show_page(Page page);
  [[nodiscard]] Page current_page() const;

  // The window's own fields, for tests; the sections' are theirs.
  QListWidget* sections = nullptr;
  QStackedWidget* pages = nullptr;
  QLabel* version = nullptr;
  QLabel* backends = nullptr;
  QLabel* problem = nullptr;  // why the last save was refused
  QPushButton* save_button = nullptr;
  QPushButton* history_button = nullptr;  // on the History page; opens the history window

 protected:
  // Escape closes the window, as in any settings window (the hotkey field keeps it while
  // recording).
  void keyPressEvent(QKeyEvent* event) override;
  // The Close button, Escape and the window's close box all end here: unsaved changes are
  // saved, discarded or kept open as the user says.
  void closeEvent(QCloseEvent* event) override;
  // The microphone is listened to only while the window shows.
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

  std::optional<std::string> store_setting(const std::string& name,
                                           const std::string& value) override;
  void engine_settings_changed() override;
  void show_service_page() override { show_page(Page::Service); }

 private:
  void load();
  // The values the window's Save writes, as the fields hold them now (the hotkey as typed).
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> env_values() const;
  // Every field the window's Save takes, for telling an edit from what was loaded.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> fields_state() const;
  // Whether the window may close: nothing unsaved, or saved or discarded as the user chose.
  bool may_close();
  // Why dictation cannot start as the window is now, or nothing.
  void show_problem();

  Config& config_;
  Options options_;
  std::string unsaved_;  // why the last setting chosen could not be written to the `.env`
  // fields_state() as loaded or last saved.
  std::vector<std::pair<std::string, std::string>> loaded_fields_;
};

}  // namespace tovira
