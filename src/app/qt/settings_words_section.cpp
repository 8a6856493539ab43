/*
 * Builds the Words page and moves its rows between the widgets and two text files, the vocabulary
 * and the replacements. load_words() fills the rows and keeps each file's text in File::opened,
 * which later steps measure against: words_changed() compares the rows with it, and edited()
 * refuses to go on when the file on disk no longer matches it. save_words() checks both files
 * before it writes either. Importing only adds rows to the page, to be kept by a save, and
 * exporting leaves `opened` alone. Without a store the page is still built, but the wording files
 * are neither read nor saved.
 */
#include "app/qt/settings_words_section.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/qt/settings_text.h"
#include "common/atomic_file.h"
#include "common/log.h"
#include "common/text.h"
#include "wording/replacements.h"
#include "wording/vocabulary.h"
#include "wording/wording_edit.h"
#include "wording/wording_file.h"

namespace tovira {

namespace {

using settings_text::joined;
using settings_text::q;

// Also used for labels that start empty and get their text later; wrapping is set now so that long
// paths and lists of problems fit then.
QLabel* wrapped(const std::string& text) {
  auto* label = new QLabel(q(text));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// A table cell that was never filled has no item at all, and it reads as empty text here.
std::string cell(const QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item != nullptr ? item->text().toStdString() : std::string();
}

// Gives the rows as they stand, in order, blank ones included and nothing trimmed. The order
// matters, because the page promises that the newest rows go first when the prompt is short of
// room.
std::vector<std::string> terms_of(const QListWidget* list) {
  std::vector<std::string> terms;
  terms.reserve(static_cast<std::size_t>(list->count()));
  for (int row = 0; row < list->count(); ++row) {
    terms.push_back(list->item(row)->text().toStdString());
  }
  return terms;
}

// Column 0 is the spoken form and column 1 the written one, as add_replacement() fills them.
std::vector<wording::ReplacementLine> rows_of(const QTableWidget* table) {
  std::vector<wording::ReplacementLine> rows;
  rows.reserve(static_cast<std::size_t>(table->rowCount()));
  for (int row = 0; row < table->rowCount(); ++row) {
    rows.push_back({cell(table, row, 0), cell(table, row, 1)});
  }
  return rows;
}

void add_term(QListWidget* list, const std::string& term) {
  auto* item = new QListWidgetItem(q(term));
  // List items cannot be edited by default, unlike table items. Without this flag a term could not
  // be typed in or corrected, and editItem() would have no effect.
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  list->addItem(item);
}

void add_replacement(QTableWidget* table, const wording::ReplacementLine& line) {
  // The count before the insertion is the index of the new last row: with rows 0 to 2 present it
  // is 3. The table then owns the two items.
  const int row = table->rowCount();
  table->insertRow(row);
  table->setItem(row, 0, new QTableWidgetItem(q(line.spoken)));
  table->setItem(row, 1, new QTableWidgetItem(q(line.written)));
}

// A row of buttons under a list.
QHBoxLayout* button_row(std::initializer_list<QPushButton*> buttons) {
  // Returned without a parent; the caller's addLayout() takes it over, and the buttons with it.
  auto* row = new QHBoxLayout;
  for (QPushButton* button : buttons) {
    row->addWidget(button);
  }
  row->addStretch();
  return row;
}

}  // namespace

// Nothing opens until the returned function is called. It keeps only the pointer, so `parent` must
// outlive it.
ChooseFile file_dialogs(QWidget* parent) {
  return [parent](const std::string& title, bool save) -> std::optional<std::filesystem::path> {
    const QString chosen = save ? QFileDialog::getSaveFileName(parent, q(title))
                                : QFileDialog::getOpenFileName(parent, q(title));
    // A cancelled dialog gives an empty name. It becomes nullopt, on which the import and the
    // export stop without a message.
    if (chosen.isEmpty()) {
      return std::nullopt;
    }
    return std::filesystem::path(chosen.toStdString());
  };
}

// Only stores what it is given. The widgets are made in build_words_page(), which must run before
// the other methods, since they use the widgets unchecked.
WordsSection::WordsSection(std::shared_ptr<wording::WordingStore> store, ChooseFile choose_file)
    : store_(std::move(store)), choose_file_(std::move(choose_file)) {}

QWidget* WordsSection::build_words_page() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);

  auto* vocabulary = new QGroupBox("Vocabulary");
  auto* vocabulary_box = new QVBoxLayout(vocabulary);
  vocabulary_box->addWidget(
      wrapped("Names and words the recogniser should spell your way, one a row. When there are "
              "too many for its prompt, the newest rows go first."));
  vocabulary_list = new QListWidget;
  vocabulary_add = new QPushButton("Add");
  vocabulary_remove = new QPushButton("Remove");
  vocabulary_import = new QPushButton("Import\u2026");
  vocabulary_export = new QPushButton("Export\u2026");
  vocabulary_box->addWidget(vocabulary_list);
  vocabulary_box->addLayout(
      button_row({vocabulary_add, vocabulary_remove, vocabulary_import, vocabulary_export}));

  auto* replacements = new QGroupBox("Replacements");
  auto* replacements_box = new QVBoxLayout(replacements);
  replacements_box->addWidget(
      wrapped("What you say, and what is written for it: whole words, in any case. Write \\n "
              "for a line break and \\t for a tab."));
  replacements_table = new QTableWidget(0, 2);
  replacements_table->setHorizontalHeaderLabels({"Spoken", "Written"});
  replacements_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  replacements_table->verticalHeader()->setVisible(false);
  replacements_add = new QPushButton("Add");
  replacements_remove = new QPushButton("Remove");
  replacements_import = new QPushButton("Import\u2026");
  replacements_export = new QPushButton("Export\u2026");
  replacements_box->addWidget(replacements_table);
  replacements_box->addLayout(button_row(
      {replacements_add, replacements_remove, replacements_import, replacements_export}));

  // Two labels with separate jobs: this one lists what the store finds wrong in the files, while
  // words_status tells how the last action went.
  words_problems = wrapped("");
  words_problems->setStyleSheet("color: #b00020");
  words_status = wrapped("");
  words_save = new QPushButton("Save words");
  words_reload = new QPushButton("Reload from the files");
  layout->addWidget(vocabulary);
  layout->addWidget(replacements);
  layout->addWidget(words_problems);
  layout->addWidget(words_status);
  layout->addLayout(button_row({words_save, words_reload}));
  layout->addWidget(wrapped(
      store_ ? "Kept as plain text in " + store_->folder().string() +
                   " (vocabulary.txt, replacements.txt); a hand edit there applies at the next "
                   "dictation too."
             : std::string("The wording files are not read in this session.")));

  // `page` is the context of each connection here, so they end when the page is destroyed. The new
  // row has to be made current first, because editItem() is given the current item.
  QObject::connect(vocabulary_add, &QPushButton::clicked, page, [this] {
    add_term(vocabulary_list, "");
    vocabulary_list->setCurrentRow(vocabulary_list->count() - 1);
    vocabulary_list->editItem(vocabulary_list->currentItem());
  });
  // Deleting a list item also takes it out of the list. selectedItems() returns a list of its own,
  // so it is not disturbed by the deletions.
  QObject::connect(vocabulary_remove, &QPushButton::clicked, page,
                   [this] { qDeleteAll(vocabulary_list->selectedItems()); });
  // Starts with both cells empty and opens the editor in the spoken column.
  QObject::connect(replacements_add, &QPushButton::clicked, page, [this] {
    add_replacement(replacements_table, {});
    replacements_table->setCurrentCell(replacements_table->rowCount() - 1, 0);
    replacements_table->editItem(replacements_table->currentItem());
  });
  QObject::connect(replacements_remove, &QPushButton::clicked, page, [this] {
    // Last row first, so that the rows still to go keep their numbers.
    std::vector<int> rows;
    for (const QModelIndex& index : replacements_table->selectionModel()->selectedRows()) {
      rows.push_back(index.row());
    }
    std::ranges::sort(rows, std::greater<>());
    for (const int row : rows) {
      replacements_table->removeRow(row);
    }
    // selectedRows() counts only rows selected across both columns. When just one cell is selected
    // the list is empty, and the row of the current cell goes instead; currentRow() is -1 when
    // there is none.
    if (rows.empty() && replacements_table->currentRow() >= 0) {
      replacements_table->removeRow(replacements_table->currentRow());
    }
  });
  QObject::connect(vocabulary_import, &QPushButton::clicked, page, [this] { import_into(true); });
  QObject::connect(replacements_import, &QPushButton::clicked, page,
                   [this] { import_into(false); });
  QObject::connect(vocabulary_export, &QPushButton::clicked, page, [this] { export_from(true); });
  QObject::connect(replacements_export, &QPushButton::clicked, page,
                   [this] { export_from(false); });
  QObject::connect(words_save, &QPushButton::clicked, page, [this] { save_words(); });
  QObject::connect(words_reload, &QPushButton::clicked, page, [this] { load_words(); });
  return page;
}

// Throws away the rows on the page, unsaved edits included, and reads both files again. The Reload
// button and the window's load() both come here.
void WordsSection::load_words() {
  vocabulary_list->clear();
  // Removes the rows but keeps the column headers, which clear() would drop as well.
  replacements_table->setRowCount(0);
  words_status->clear();
  for (const bool vocabulary : {true, false}) {
    File& file = vocabulary ? vocabulary_file_ : replacements_file_;
    // Emptied before either early exit, so that a file which is not read has an empty base to go
    // with its empty list, and no stale text is left from an earlier load.
    file.opened.clear();
    if (!store_) {
      continue;
    }
    const wording::FileText read = wording::read_wording_file(store_->folder() / file.name);
    if (read.refusal) {
      continue;  // named with the problems; Save leaves such a file alone
    }
    // Kept exactly as read: edited() compares the whole text, so even a changed blank would count
    // as a change on disk.
    file.opened = read.text;
    if (vocabulary) {
      for (const std::string& term : wording::vocabulary_lines(read.text)) {
        add_term(vocabulary_list, term);
      }
    } else {
      for (const wording::ReplacementLine& line : wording::replacement_lines(read.text)) {
        add_replacement(replacements_table, line);
      }
    }
  }
  show_problems();
}

// Lists the vocabulary's problems first, then the replacements', one a line. With none, or with no
// store, the label is hidden and takes no room.
void WordsSection::show_problems() {
  std::vector<std::string> problems;
  if (store_) {
    problems = store_->problems(wording::VOCABULARY_FILE);
    const std::vector<std::string> more = store_->problems(wording::REPLACEMENTS_FILE);
    problems.insert(problems.end(), more.begin(), more.end());
  }
  words_problems->setText(q(joined(problems, "\n")));
  words_problems->setVisible(!problems.empty());
}

void WordsSection::show_status(const std::string& message, bool bad) const {
  words_status->setText(q(message));
  // The empty style sheet matters: without it a success after a failure would still be shown in
  // red.
  words_status->setStyleSheet(bad ? "color: #b00020" : "");
}

// Returns the full text to write for one file, or nullopt after showing the reason. It writes
// nothing itself, which lets save_words() check both files first. store_ must be set; save_words()
// makes sure of that.
std::optional<std::string> WordsSection::edited(bool vocabulary) {
  const File& file = vocabulary ? vocabulary_file_ : replacements_file_;
  const std::filesystem::path path = store_->folder() / file.name;
  const wording::FileText now = wording::read_wording_file(path);
  if (now.refusal) {
    show_status(*now.refusal + ". Nothing was saved: mend or move the file first.", true);
    return std::nullopt;
  }
  // Guards a hand edit made while the page was open. If the page read "Anna" and the file now
  // holds "Anna" and "Bert", saving the page's rows would lose "Bert", so it stops here.
  if (now.text != file.opened) {
    show_status(path.string() +
                    " changed since this page read it. Nothing was saved: Reload to see it "
                    "(what you changed here is then lost, so note it first).",
                true);
    return std::nullopt;
  }
  const wording::EditedFile result =
      vocabulary ? wording::edited_vocabulary(now.text, terms_of(vocabulary_list))
                 : wording::edited_replacements(now.text, rows_of(replacements_table));
  // A row that cannot be written leaves the text unset and the reason in `refusal`. The return
  // below then passes on the same empty result, so the caller needs no second test.
  if (!result.text) {
    show_status(std::string(vocabulary ? "Vocabulary, " : "Replacements, ") + result.refusal +
                    ". Nothing was saved.",
                true);
  }
  return result.text;
}

// Returns true only when both files match the page, whether they were written or needed no change.
// On false the reason is in words_status, from where the window's save() quotes it.
bool WordsSection::save_words() {
  if (!store_) {
    show_status("The wording files are not read in this session.", true);
    return false;
  }
  // Both checked before either is written: a refusal leaves both files as they were.
  const std::optional<std::string> vocabulary = edited(true);
  if (!vocabulary) {
    return false;
  }
  const std::optional<std::string> replacements = edited(false);
  if (!replacements) {
    return false;
  }
  std::error_code ec;
  // The folder may not exist before the first save. The error code keeps this call from throwing;
  // it is not looked at, and trouble with the folder is left for the write below to report.
  std::filesystem::create_directories(store_->folder(), ec);
  for (const auto& [file, text] :
       {std::pair{&vocabulary_file_, *vocabulary}, std::pair{&replacements_file_, *replacements}}) {
    if (text == file->opened) {
      continue;  // unchanged: not even its time stamp moves
    }
    const std::filesystem::path path = store_->folder() / file->name;
    // A failure stops the loop. If it is the replacements that fail, the vocabulary is already
    // written and stays so.
    if (const auto failure = write_file_atomically(path, text)) {
      show_status("Could not save " + path.string() + ": " + *failure, true);
      return false;
    }
    // Brought up to date file by file. After a failure on the second file, the next save then
    // skips the first, and does not take its own earlier write for a change made from outside.
    file->opened = text;
    log_line("[Settings] Saved " + path.string());
  }
  show_status("Saved. The next dictation uses them.", false);
  show_problems();
  return true;
}

// Compares the rows with the text as loaded or last saved, not with the disk, so a hand edit of a
// file does not count here; edited() finds that at the save. Without a store nothing could be
// saved, so nothing counts as changed and the window can close.
bool WordsSection::words_changed() const {
  if (!store_) {
    return false;
  }
  // A row that cannot be written is a change too: saving must say why it was not.
  const wording::EditedFile vocabulary =
      wording::edited_vocabulary(vocabulary_file_.opened, terms_of(vocabulary_list));
  // Both sides go through vocabulary_lines(), so the terms and their order are compared and not
  // the raw text. The replacements below are treated alike.
  if (!vocabulary.text || wording::vocabulary_lines(*vocabulary.text) !=
                              wording::vocabulary_lines(vocabulary_file_.opened)) {
    return true;
  }
  const wording::EditedFile replacements =
      wording::edited_replacements(replacements_file_.opened, rows_of(replacements_table));
  return !replacements.text || wording::replacement_lines(*replacements.text) !=
                                   wording::replacement_lines(replacements_file_.opened);
}

// Adds to the page the rows it does not have yet. Existing rows are left as they are, and no file
// is written until a save.
void WordsSection::import_into(bool vocabulary) {
  const auto path = choose_file_(vocabulary ? "Import a vocabulary" : "Import replacements", false);
  if (!path) {
    return;
  }
  const wording::FileText read = wording::read_wording_file(*path);
  // An unreadable or missing file ends the import before a row is added.
  if (read.refusal || !read.present) {
    show_status(read.refusal ? *read.refusal : path->string() + ": not found", true);
    return;
  }
  std::vector<std::string> skipped;
  int added = 0;
  if (vocabulary) {
    // The terms already on the page, trimmed and in lower case, so that case and outer blanks do
    // not make a term look new.
    std::vector<std::string> known;
    for (const std::string& term : terms_of(vocabulary_list)) {
      known.push_back(text::to_lower(text::trim(term)));
    }
    for (const std::string& term : wording::vocabulary_lines(read.text)) {
      if (std::find(known.begin(), known.end(), text::to_lower(term)) == known.end()) {
        add_term(vocabulary_list, term);
        // Added at once, so that a repeat within the file is caught too. With "Tovira" on the page
        // and "tovira", "Qt", "qt" coming in, only "Qt" is added and the count is 1.
        known.push_back(text::to_lower(term));
        ++added;
      }
    }
    // The text is parsed a second time just for its problems, which are listed under the count.
    for (const wording::LineProblem& problem : wording::parse_vocabulary(read.text).problems) {
      skipped.push_back(wording::describe(*path, problem) + "; skipped");
    }
  } else {
    std::vector<std::string> known;
    for (const wording::ReplacementLine& row : rows_of(replacements_table)) {
      known.push_back(text::to_lower(text::trim(row.spoken)));
    }
    for (const wording::ReplacementLine& line : wording::replacement_lines(read.text)) {
      // Only the spoken form decides. When the page already has it, the page's row wins even if
      // the file writes something else for it, and the line counts neither as added nor as
      // skipped.
      if (std::find(known.begin(), known.end(), text::to_lower(line.spoken)) == known.end()) {
        add_replacement(replacements_table, line);
        known.push_back(text::to_lower(line.spoken));
        ++added;
      }
    }
    for (const wording::LineProblem& problem : wording::parse_replacements(read.text).problems) {
      skipped.push_back(wording::describe(*path, problem) + "; skipped");
    }
  }
  std::string message = "Imported " + std::to_string(added) + (added == 1 ? " row" : " rows") +
                        " from " + path->string() + "; Save to keep them.";
  if (!skipped.empty()) {
    message += "\n" + joined(skipped, "\n");
  }
  // Shown in red as soon as one line was skipped, even when other rows were added.
  show_status(message, !skipped.empty());
}

// Exports what the page shows, unsaved edits included, worked out from the text as loaded.
// `opened` stays as it is, so the edits still count as unsaved afterwards.
void WordsSection::export_from(bool vocabulary) {
  const File& file = vocabulary ? vocabulary_file_ : replacements_file_;
  const wording::EditedFile result =
      vocabulary ? wording::edited_vocabulary(file.opened, terms_of(vocabulary_list))
                 : wording::edited_replacements(file.opened, rows_of(replacements_table));
  // Checked before the dialog, so that the user is not asked for a file name when a row cannot be
  // written.
  if (!result.text) {
    show_status("Nothing was exported: " + result.refusal + ".", true);
    return;
  }
  const auto path =
      choose_file_(vocabulary ? "Export the vocabulary" : "Export the replacements", true);
  if (!path) {
    return;
  }
  if (const auto failure = write_file_atomically(*path, *result.text)) {
    show_status("Could not export to " + path->string() + ": " + *failure, true);
    return;
  }
  show_status("Exported to " + path->string() + ".", false);
}

}  // namespace tovira
