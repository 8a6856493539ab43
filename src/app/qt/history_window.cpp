/*
 * Shows the kept dictations in a list and carries out actions on the selected one. reload() reads
 * the history into entries_, and fill() builds the rows from there, filtered by the search text.
 * Each row stores its index into entries_, which is how selected() and shown() get back to the
 * entry, so the rows must be rebuilt whenever entries_ changes. update_buttons() then enables what
 * the selected entry allows. Everything runs on the UI thread except playback, which has a
 * detached thread of its own.
 */
#include "app/qt/history_window.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <exception>
#include <filesystem>
#include <thread>

#include "app/error_text.h"
#include "app/history_menu.h"
#include "common/log.h"
#include "common/process.h"

namespace tovira {

namespace {

constexpr const char* TITLE = "Tovira \u2014 History";
// A recording plays at most this much longer than it lasts.
constexpr double PLAY_MARGIN_SECONDS = 5.0;

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Prefers paplay and falls back to aplay. An empty result means neither was found, and the window
// then gets no Play button.
std::vector<std::string> default_player() {
  for (const char* name : {"paplay", "aplay"}) {
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (!found.isEmpty()) {
      return {found.toStdString()};
    }
  }
  return {};
}

}  // namespace

// A reason is cut to 60 by shortened() so that the column stays narrow; without one the outcome
// stands alone, with no colon.
std::string outcome_text(const HistoryEntry& entry) {
  std::string text;
  switch (entry.outcome) {
    case DictationOutcome::pasted:
      text = "Pasted";
      break;
    case DictationOutcome::clipboard:
      text = "On the clipboard";
      break;
    case DictationOutcome::failed:
      text = "Failed";
      break;
    case DictationOutcome::recovered:
      text = "Recovered";
      break;
    case DictationOutcome::nothing_heard:
      text = "Nothing heard";
      break;
  }
  if (!entry.reason.empty()) {
    text += ": " + shortened(entry.reason, 60);
  }
  return text;
}

HistoryWindow::HistoryWindow(Options options) : options_(std::move(options)) {
  // Settled before the widgets are built, because the Play button exists only if there is a
  // player. A player given in the options is kept as it is.
  if (options_.player.empty() && options_.find_player) {
    options_.player = default_player();
  }
  setWindowTitle(TITLE);
  resize(760, 420);
  auto* layout = new QVBoxLayout(this);

  // The widgets are created without a parent; adding them to the layout makes the window their
  // owner, which deletes them with itself.
  search = new QLineEdit;
  search->setPlaceholderText("Search the dictated text");
  search->setClearButtonEnabled(true);
  layout->addWidget(search);

  list = new QTreeWidget;
  list->setColumnCount(5);
  list->setHeaderLabels({"Time", "Application", "Outcome", "Engine", "Text"});
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setAlternatingRowColors(true);
  list->header()->setStretchLastSection(true);
  layout->addWidget(list, 1);

  problem = new QLabel;
  problem->setWordWrap(true);
  problem->setStyleSheet("color: #b00020");
  layout->addWidget(problem);

  auto* buttons = new QHBoxLayout;
  copy_button = new QPushButton("Copy");
  paste_button = new QPushButton("Paste Again");
  retry_button = new QPushButton("Retry");
  delete_button = new QPushButton("Delete");
  for (QPushButton* button : {copy_button, paste_button, retry_button, delete_button}) {
    buttons->addWidget(button);
  }
  // Without a player play_button stays null, so other code has to test it before use.
  if (!options_.player.empty()) {
    play_button = new QPushButton("Play");
    buttons->addWidget(play_button);
    connect(play_button, &QPushButton::clicked, this, [this] { play_selected(); });
  }
  buttons->addStretch(1);
  layout->addLayout(buttons);

  // Typing filters the entries already in memory; the history itself is not read again.
  connect(search, &QLineEdit::textChanged, this, [this] { fill(); });
  connect(list, &QTreeWidget::itemSelectionChanged, this, [this] { update_buttons(); });
  connect(copy_button, &QPushButton::clicked, this, [this] { copy_selected(); });
  connect(paste_button, &QPushButton::clicked, this, [this] {
    if (const HistoryEntry* entry = selected(); entry != nullptr && options_.paste_again) {
      // Out of the way, so that the text goes to the application under it.
      const std::string text = entry->final_text;
      // The text was copied beforehand because entry points into entries_, which a reload during
      // the callback would replace.
      hide();
      options_.paste_again(text);
    }
  });
  connect(retry_button, &QPushButton::clicked, this, [this] {
    if (const HistoryEntry* entry = selected(); entry != nullptr && options_.retry) {
      // The callback gets a reference into entries_, good only until the next reload; it has to
      // copy what it wants to keep.
      options_.retry(*entry);
    }
  });
  connect(delete_button, &QPushButton::clicked, this, [this] { delete_selected(); });
  // Nothing is selected yet, so this starts the window with its buttons disabled.
  update_buttons();
}

// Does not touch the buttons itself: they follow the new actions at the next fill or change of
// selection, and open() brings one about through reload().
void HistoryWindow::set_actions(std::function<void(const std::string&)> paste_again,
                                std::function<void(const HistoryEntry&)> retry) {
  options_.paste_again = std::move(paste_again);
  options_.retry = std::move(retry);
}

void HistoryWindow::open() {
  reload();
  show();
  raise();
  activateWindow();
}

void HistoryWindow::reload() {
  // Emptied before reading, so that a failed read shows an empty list with the reason instead of
  // old entries.
  entries_.clear();
  problem->clear();
  if (!options_.history) {
    problem->setText("Dictations are not kept, so there is no history to show.");
  } else {
    try {
      entries_ = options_.history->recent(SHOWN_ENTRIES);
    } catch (...) {
      const std::string why = error_text(std::current_exception());
      log_line("[History] The history could not be read: " + why);
      problem->setText(q("The history could not be read: " + why));
    }
  }
  // Runs after a failure too: rows left from the last read would hold indexes into entries that
  // are gone.
  fill();
}

void HistoryWindow::fill() {
  const QString wanted = search->text().trimmed();
  // This also drops the selection, which is why the buttons are updated again at the end.
  list->clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const HistoryEntry& entry = entries_[i];
    // An entry without a final text is shown and searched by its raw text. Where both exist, a
    // word found only in the raw text does not match.
    const QString text = q(entry.final_text.empty() ? entry.raw_text : entry.final_text);
    if (!wanted.isEmpty() && !text.contains(wanted, Qt::CaseInsensitive)) {
      continue;
    }
    // started_at is in seconds and Qt wants milliseconds: 1.5 becomes 1500. The time is shown in
    // the local time zone.
    const QDateTime when =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(entry.started_at * 1000.0));
    auto* item = new QTreeWidgetItem(QStringList{
        when.toString("yyyy-MM-dd HH:mm:ss"), q(entry.application), q(outcome_text(entry)),
        q(entry.engine), q(shortened(text.toStdString(), TEXT_CHARS))});
    // The index in entries_, not the row number: if a search matches only entries 1 and 3, they
    // stand in rows 0 and 1 but still store 1 and 3.
    item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<qulonglong>(i)));
    // The cell holds a shortened text, so the tooltip carries the whole of it.
    item->setToolTip(4, text);
    list->addTopLevelItem(item);
  }
  // Fits the first four columns to their contents; the text column takes the remaining width by
  // stretching.
  for (int column = 0; column < 4; ++column) {
    list->resizeColumnToContents(column);
  }
  update_buttons();
}

// The pointer leads into entries_ and is valid only until the next reload, so it should not be
// stored.
const HistoryEntry* HistoryWindow::selected() const {
  const auto items = list->selectedItems();
  if (items.isEmpty()) {
    return nullptr;
  }
  const auto index = static_cast<std::size_t>(items.front()->data(0, Qt::UserRole).toULongLong());
  return index < entries_.size() ? &entries_[index] : nullptr;
}

std::vector<HistoryEntry> HistoryWindow::shown() const {
  std::vector<HistoryEntry> out;
  for (int row = 0; row < list->topLevelItemCount(); ++row) {
    const auto index =
        static_cast<std::size_t>(list->topLevelItem(row)->data(0, Qt::UserRole).toULongLong());
    out.push_back(entries_.at(index));
  }
  return out;
}

void HistoryWindow::update_buttons() const {
  const HistoryEntry* entry = selected();
  // Looks at the final text alone: an entry listed by its raw text can be selected, but offers
  // neither Copy nor Paste Again.
  const bool text = entry != nullptr && !entry->final_text.empty();
  copy_button->setEnabled(text);
  paste_button->setEnabled(text && options_.paste_again != nullptr);
  retry_button->setEnabled(entry != nullptr && entry->retryable() && options_.retry != nullptr);
  delete_button->setEnabled(entry != nullptr);
  if (play_button != nullptr) {
    // With an error code, exists() returns false instead of throwing when the path cannot be
    // examined, and Play is simply disabled.
    std::error_code error;
    play_button->setEnabled(entry != nullptr && !entry->audio_path.empty() &&
                            std::filesystem::exists(entry->audio_path, error));
  }
}

void HistoryWindow::copy_selected() const {
  if (const HistoryEntry* entry = selected(); entry != nullptr) {
    QApplication::clipboard()->setText(q(entry->final_text));
  }
}

void HistoryWindow::delete_selected() {
  const HistoryEntry* entry = selected();
  if (entry == nullptr || !options_.history) {
    return;
  }
  // Taken out of the entry before reload() replaces entries_ and leaves the pointer dangling.
  const std::int64_t id = entry->id;
  if (!options_.history->remove(id)) {
    // The list stays as it was, and the message remains until the next reload clears it.
    problem->setText("The entry could not be deleted.");
    return;
  }
  reload();
}

void HistoryWindow::play_selected() const {
  const HistoryEntry* entry = selected();
  if (entry == nullptr || entry->audio_path.empty() || options_.player.empty()) {
    return;
  }
  std::vector<std::string> argv = options_.player;
  argv.push_back(entry->audio_path);
  // A recording of 12 s gives the player at most 17 s, so a player that hangs does not keep the
  // thread for good.
  const double limit = entry->duration + PLAY_MARGIN_SECONDS;
  // Off the UI thread: the window stays usable while the recording plays.
  std::thread([argv = std::move(argv), limit] {
    // Works on its own argv and limit and touches nothing of the window, which may be closed or
    // destroyed before the player ends.
    const process::Outcome outcome = process::run(argv, limit);
    if (!outcome.succeeded()) {
      // A failure goes to the log and not to the problem label, since widgets may be used only on
      // the UI thread.
      log_line("[History] Playing a recording failed: " +
               outcome.failure.value_or("exit status " + std::to_string(outcome.exit_status)));
    }
  }).detach();
}

}  // namespace tovira
