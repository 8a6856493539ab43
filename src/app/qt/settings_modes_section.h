#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "wording/wording_edit.h"
#include "wording/wording_store.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;
class QWidget;

namespace tovira {

// The settings window's "Modes" page: modes.json's modes, each with the applications it matches
// and what it changes there, and the defaults outside any mode. "Use the application in front
// now" fills the match after a short countdown, so that the user can switch to it first. A
// modes.json that does not parse is not overwritten: the page says why and that the modes
// before it stay in force. Part of SettingsWindow; UI thread.
class ModesSection {
 public:
  QListWidget* modes_list = nullptr;
  QPushButton* mode_add = nullptr;
  QPushButton* mode_remove = nullptr;
  QLineEdit* mode_name = nullptr;
  QLineEdit* mode_apps = nullptr;  // the applications' names, separated by commas
  QPushButton* mode_use_front = nullptr;
  QComboBox* mode_refine = nullptr;  // as without a mode, on, off
  QLineEdit* mode_style = nullptr;
  QLineEdit* mode_language = nullptr;    // empty: the general language
  QLabel* mode_language_note = nullptr;  // says when the language has no spoken punctuation
  QComboBox* mode_engine = nullptr;      // as chosen, the service, the built-in engine
  QComboBox* mode_spoken_punctuation = nullptr;
  QLineEdit* mode_before = nullptr;  // "\n" for a line break
  QLineEdit* mode_after = nullptr;
  QComboBox* mode_spacing = nullptr;
  QCheckBox* modes_spoken_punctuation = nullptr;  // outside any mode
  QCheckBox* modes_spacing = nullptr;
  QPushButton* modes_save = nullptr;
  QPushButton* modes_reload = nullptr;
  QLabel* modes_status = nullptr;
  QLabel* modes_problems = nullptr;  // what the dictation made of the file: skipped modes, a
                                     // file that does not parse
  QTimer* front_countdown = nullptr;

 protected:
  // `front_application` asks the platform for the application in front; `countdown_seconds`
  // is how long the user has to switch to it.
  ModesSection(std::shared_ptr<wording::WordingStore> store,
               std::function<std::string()> front_application, int countdown_seconds);
  ~ModesSection() = default;

  QWidget* build_modes_page();
  void load_modes();
  // Writes modes.json; false (and why shown) when a mode or the file refuses.
  bool save_modes();
  // Whether a mode or a default differs from the file as the page read it.
  [[nodiscard]] bool modes_changed();

 private:
  [[nodiscard]] wording::ModeForm form_from_fields() const;
  void show_mode(int row);
  // The fields into the mode shown, before another is shown or the file is written.
  void keep_fields();
  void enable_fields(bool on);
  void count_down();
  void fill_from_front();
  void show_problems();
  void show_status(const std::string& message, bool bad) const;

  std::shared_ptr<wording::WordingStore> store_;
  std::function<std::string()> front_application_;
  int countdown_seconds_;
  int countdown_left_ = 0;
  std::optional<wording::ModesDraft> draft_;  // nothing: the file does not parse
  std::string opened_;                        // the file's text when the page read it
  std::size_t opened_modes_ = 0;              // how many modes it had
  int shown_ = -1;                            // the mode in the fields
  bool filling_ = false;                      // the fields are being filled, not edited
};

}  // namespace tovira
