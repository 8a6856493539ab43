#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "wording/wording_store.h"

class QLabel;
class QListWidget;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tovira {

// Picks a file to import from (`save` false) or to export to (`save` true); nothing: cancelled.
// A seam, so that tests never open a dialog.
using ChooseFile =
    std::function<std::optional<std::filesystem::path>(const std::string& title, bool save)>;

// The file dialogs of the desktop.
ChooseFile file_dialogs(QWidget* parent);

// The settings window's "Words" page: the vocabulary (one term a row) and the replacements
// (spoken and written), with import and export of the plain files. The files stay the source of
// truth: the page reads them when the window opens, and its Save writes them whole and
// atomically; the next dictation reads them again. Part of SettingsWindow; UI thread.
class WordsSection {
 public:
  QListWidget* vocabulary_list = nullptr;  // editable rows, one term each
  QPushButton* vocabulary_add = nullptr;
  QPushButton* vocabulary_remove = nullptr;
  QPushButton* vocabulary_import = nullptr;
  QPushButton* vocabulary_export = nullptr;
  QTableWidget* replacements_table = nullptr;  // spoken, written ("\n" for a line break)
  QPushButton* replacements_add = nullptr;
  QPushButton* replacements_remove = nullptr;
  QPushButton* replacements_import = nullptr;
  QPushButton* replacements_export = nullptr;
  QPushButton* words_save = nullptr;
  QPushButton* words_reload = nullptr;
  QLabel* words_status = nullptr;    // what the last save, import or export did
  QLabel* words_problems = nullptr;  // the lines the dictation skips, file and line each

 protected:
  // `store`: the files' folder and what the dictation made of them (absent: the page says so).
  WordsSection(std::shared_ptr<wording::WordingStore> store, ChooseFile choose_file);
  ~WordsSection() = default;

  QWidget* build_words_page();
  // The rows from the files as they are now.
  void load_words();
  // Writes both files; false (and why shown) when a row or a file refuses.
  bool save_words();
  // Whether the rows differ from the files as the page read them.
  [[nodiscard]] bool words_changed() const;

 private:
  // One of the two files as this page handles it.
  struct File {
    const char* name;
    std::string opened;  // its text when the page read it
  };
  void import_into(bool vocabulary);
  void export_from(bool vocabulary);
  // The file's text with the page's rows, or nothing (and why shown).
  std::optional<std::string> edited(bool vocabulary);
  void show_problems();
  void show_status(const std::string& message, bool bad) const;

  std::shared_ptr<wording::WordingStore> store_;
  ChooseFile choose_file_;
  File vocabulary_file_{wording::VOCABULARY_FILE, {}};
  File replacements_file_{wording::REPLACEMENTS_FILE, {}};
};

}  // namespace tovira
