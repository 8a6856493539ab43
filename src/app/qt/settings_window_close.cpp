// Closing the settings window: what counts as an unsaved change, and the question about it.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>

#include "app/qt/settings_window.h"
#include "common/log.h"

namespace tovira {

AskToSave save_question(QWidget* parent) {
  return [parent] {
    QMessageBox box(QMessageBox::Question, "Tovira Settings", "Save changes before closing?",
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
    box.setInformativeText("Closing without saving drops what you changed in this window.");
    box.setDefaultButton(QMessageBox::Save);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
      case QMessageBox::Save:
        return UnsavedChoice::Save;
      case QMessageBox::Discard:
        return UnsavedChoice::Discard;
      default:
        return UnsavedChoice::Cancel;
    }
  };
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  if (may_close()) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool SettingsWindow::may_close() {
  if (!has_unsaved_changes()) {
    return true;
  }
  switch (options_.ask_to_save()) {
    case UnsavedChoice::Discard:
      log_line("[Settings] Closed without saving the changes");
      return true;
    case UnsavedChoice::Cancel:
      return false;
    case UnsavedChoice::Save:
      break;
  }
  if (save()) {
    return true;
  }
  // Open, with why, on the page that could not be saved, so that nothing is lost.
  if (words_changed()) {
    show_page(Page::Words);
  } else if (modes_changed()) {
    show_page(Page::Modes);
  }
  return false;
}

bool SettingsWindow::has_unsaved_changes() {
  return fields_state() != loaded_fields_ || words_changed() || modes_changed();
}

std::vector<std::pair<std::string, std::string>> SettingsWindow::fields_state() const {
  std::vector<std::pair<std::string, std::string>> state = env_values();
  // The key is never loaded into its field: anything typed there is a change.
  state.emplace_back("key", api_key->text().toStdString());
  state.emplace_back("language", language->currentData().toString().toStdString());
  for (const QCheckBox* box : {refine, low_latency, overlay, overlay_idle, sounds, autostart}) {
    state.emplace_back("toggle", box->isChecked() ? "1" : "0");
  }
  return state;
}

}  // namespace tovira
