/*
 * Edits the modes through a working copy: load_modes parses the file into draft_ and remembers its
 * text in opened_, and the fields show one entry of the draft, number shown_. show_mode copies an
 * entry into the fields and keep_fields copies them back, so keep_fields has to run before shown_
 * moves, before a comparison and before a save. List rows and draft entries share their numbering;
 * filling_ silences the list's row signal while code changes both. save_modes writes if the file
 * still has the text in opened_, then loads it again. build_modes_page comes first, as the other
 * methods use its widgets unchecked.
 */
#include "app/qt/settings_modes_section.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "app/qt/settings_text.h"
#include "common/atomic_file.h"
#include "common/log.h"
#include "common/text.h"
#include "wording/spoken_punctuation.h"
#include "wording/wording_file.h"

namespace tovira {

namespace {

using settings_text::joined;
using settings_text::q;

constexpr const char* USE_FRONT = "Use the application in front now";

QLabel* wrapped(const std::string& text) {
  auto* label = new QLabel(q(text));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// A choice a mode may leave to the setting outside it.
QComboBox* three_way(const char* on, const char* off) {
  // The order of the items is the contract with set_choice and choice: 0 is no value, 1 is true, 2
  // is false. An item put between them would change what gets saved.
  auto* box = new QComboBox;
  box->addItem("As without a mode");
  box->addItem(on);
  box->addItem(off);
  return box;
}

void set_choice(QComboBox* box, const std::optional<bool>& value) {
  box->setCurrentIndex(!value ? 0 : *value ? 1 : 2);
}

std::optional<bool> choice(const QComboBox* box) {
  // Qt gives -1 for a box with nothing selected; that counts as no value too.
  if (box->currentIndex() <= 0) {
    return std::nullopt;
  }
  return box->currentIndex() == 1;
}

// Splits at commas, trims each piece and drops the empty ones, so "Mail, ,Chat," gives "Mail" and
// "Chat" and an empty field gives no names. Duplicates stay.
std::vector<std::string> apps_in(const std::string& field) {
  std::vector<std::string> apps;
  std::size_t start = 0;
  // `<=` is within bounds because substr may start at the very end, where it gives an empty piece.
  // For "a,b" the pieces start at 0 and 2; the last one ends at size 3, start becomes 4 and the
  // loop stops.
  while (start <= field.size()) {
    const std::size_t comma = std::min(field.find(',', start), field.size());
    const std::string app = text::trim(std::string_view(field).substr(start, comma - start));
    if (!app.empty()) {
      apps.push_back(app);
    }
    start = comma + 1;
  }
  return apps;
}

std::string label_of(const std::string& name) {
  const std::string trimmed = text::trim(name);
  return trimmed.empty() ? "(no name)" : trimmed;
}

}  // namespace

// `store` may be null, which leaves the page without a file to read or write, and
// `front_application` may be empty, which counts as not knowing the application.
ModesSection::ModesSection(std::shared_ptr<wording::WordingStore> store,
                           std::function<std::string()> front_application, int countdown_seconds)
    : store_(std::move(store)),
      front_application_(std::move(front_application)),
      countdown_seconds_(countdown_seconds) {}

// Creates the widgets and connects them, but fills in nothing: that is load_modes' work. The page
// is the context object of each connection, so the handlers, which hold `this`, are disconnected
// when the page is destroyed.
QWidget* ModesSection::build_modes_page() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);

  auto* modes = new QGroupBox("Modes by application");
  auto* modes_box = new QHBoxLayout(modes);
  auto* list_box = new QVBoxLayout;
  modes_list = new QListWidget;
  mode_add = new QPushButton("Add");
  mode_remove = new QPushButton("Remove");
  auto* list_buttons = new QHBoxLayout;
  list_buttons->addWidget(mode_add);
  list_buttons->addWidget(mode_remove);
  list_box->addWidget(modes_list);
  list_box->addLayout(list_buttons);

  mode_name = new QLineEdit;
  mode_apps = new QLineEdit;
  mode_apps->setPlaceholderText("Application names, separated by commas");
  mode_use_front = new QPushButton(USE_FRONT);
  mode_refine = three_way("Refine", "Do not refine");
  mode_style = new QLineEdit;
  mode_style->setPlaceholderText("For the refinement, e.g. \"a short, friendly chat message\"");
  mode_language = new QLineEdit;
  mode_language->setPlaceholderText("The general language");
  mode_engine = new QComboBox;
  // The item data, not the label, is what form_from_fields stores and show_mode looks up; the
  // empty string stands for no engine of the mode's own.
  mode_engine->addItem("As chosen", "");
  mode_engine->addItem("The service", "service");
  mode_engine->addItem("The built-in engine", "local");
  mode_spoken_punctuation = three_way("On", "Off");
  mode_before = new QLineEdit;
  mode_after = new QLineEdit;
  mode_after->setPlaceholderText(R"(\n for a line break)");
  mode_spacing = three_way("A space after a sentence", "No space");
  auto* fields = new QFormLayout;
  fields->addRow("Name", mode_name);
  fields->addRow("Applications", mode_apps);
  fields->addRow("", mode_use_front);
  fields->addRow("Refinement", mode_refine);
  fields->addRow("Style", mode_style);
  fields->addRow("Language", mode_language);
  mode_language_note = wrapped("");
  mode_language_note->hide();
  fields->addRow("", mode_language_note);
  fields->addRow("Engine", mode_engine);
  fields->addRow("Spoken punctuation", mode_spoken_punctuation);
  fields->addRow("Text before", mode_before);
  fields->addRow("Text after", mode_after);
  fields->addRow("Between dictations", mode_spacing);
  modes_box->addLayout(list_box, 1);
  modes_box->addLayout(fields, 2);

  auto* defaults = new QGroupBox("Outside any mode");
  auto* defaults_box = new QVBoxLayout(defaults);
  modes_spoken_punctuation = new QCheckBox(R"(Spoken punctuation ("comma", "new line", ...))");
  modes_spacing = new QCheckBox("A space between two dictations when the first ended a sentence");
  defaults_box->addWidget(modes_spoken_punctuation);
  defaults_box->addWidget(modes_spacing);
  defaults_box->addWidget(
      wrapped("Spoken punctuation is said in the dictation's language: English, German, French "
              "and Spanish have it; in any other language it is off and the words stay words."));

  // Owned by the page, so a countdown under way ends with it.
  front_countdown = new QTimer(page);
  front_countdown->setInterval(1000);
  modes_problems = wrapped("");
  modes_problems->setStyleSheet("color: #b00020");
  modes_status = wrapped("");
  modes_save = new QPushButton("Save modes");
  modes_reload = new QPushButton("Reload from the file");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(modes_save);
  buttons->addWidget(modes_reload);
  buttons->addStretch();
  layout->addWidget(modes);
  layout->addWidget(defaults);
  layout->addWidget(modes_problems);
  layout->addWidget(modes_status);
  layout->addLayout(buttons);
  layout->addWidget(wrapped(store_
                                ? "Kept in " + (store_->folder() / wording::MODES_FILE).string() +
                                      "; a hand edit there applies at the next dictation too."
                                : std::string("The wording files are not read in this session.")));

  QObject::connect(modes_list, &QListWidget::currentRowChanged, page, [this](int row) {
    if (!filling_) {
      // The order matters: keep_fields writes into the entry shown_ still names, and show_mode
      // then moves shown_ and overwrites the fields. The other way round, the edits to the mode
      // being left would be lost.
      keep_fields();
      show_mode(row);
    }
  });
  // textEdited fires for typing and not for setText, so filling the fields does not touch the
  // list. Code that sets the name itself has to set the row's text as well, as fill_from_front
  // does.
  QObject::connect(mode_name, &QLineEdit::textEdited, page, [this](const QString& name) {
    if (shown_ >= 0 && shown_ < modes_list->count()) {
      modes_list->item(shown_)->setText(q(label_of(name.toStdString())));
    }
  });
  // textChanged, unlike textEdited, also fires when show_mode sets the text, so the note follows
  // the mode shown. An empty field means the general language and gets no note.
  QObject::connect(mode_language, &QLineEdit::textChanged, page, [this](const QString& language) {
    const std::string code = text::trim(language.toStdString());
    const bool none = !code.empty() && wording::spoken_commands(code).empty();
    mode_language_note->setText(
        none ? R"(No spoken punctuation in this language: "comma" and the like stay words.)" : "");
    mode_language_note->setVisible(none);
  });
  QObject::connect(mode_add, &QPushButton::clicked, page, [this] {
    if (!draft_) {
      return;
    }
    keep_fields();
    // The entry goes into the draft before the row is selected: setCurrentRow leads to show_mode,
    // which takes a row beyond the draft for no mode at all. The "{}" marks the entry as new for
    // modes_changed.
    draft_->modes.push_back({"{}", {}, {}});
    modes_list->addItem(q(label_of("")));
    modes_list->setCurrentRow(modes_list->count() - 1);
    mode_name->setFocus();
  });
  QObject::connect(mode_remove, &QPushButton::clicked, page, [this] {
    if (!draft_ || shown_ < 0 || shown_ >= static_cast<int>(draft_->modes.size())) {
      return;
    }
    const int row = shown_;
    draft_->modes.erase(draft_->modes.begin() + row);
    // Taking the item out moves the list's current row. Without the guard the handler would call
    // keep_fields while shown_ still has the old number, and the removed mode's fields would
    // overwrite the entry that has moved up to it.
    filling_ = true;
    // takeItem hands the item over to the caller, so it has to be deleted here.
    delete modes_list->takeItem(row);
    filling_ = false;
    show_mode(modes_list->currentRow());
  });
  QObject::connect(mode_use_front, &QPushButton::clicked, page, [this] {
    if (countdown_seconds_ <= 0) {
      fill_from_front();
      return;
    }
    // One more than the seconds to wait, because count_down is called at once and subtracts one
    // before it shows the number. With 3 seconds this starts at 4, the button reads 3 immediately,
    // then 2 and 1, and the third tick reaches 0 and fills the field.
    countdown_left_ = countdown_seconds_ + 1;
    mode_use_front->setEnabled(false);
    count_down();
    front_countdown->start();
  });
  QObject::connect(front_countdown, &QTimer::timeout, page, [this] { count_down(); });
  QObject::connect(modes_save, &QPushButton::clicked, page, [this] { save_modes(); });
  QObject::connect(modes_reload, &QPushButton::clicked, page, [this] { load_modes(); });
  return page;
}

// One step of the countdown: shows the seconds left, or at zero stops the timer, gives the button
// its text back and asks for the application in front.
void ModesSection::count_down() {
  if (--countdown_left_ > 0) {
    mode_use_front->setText(
        q("Switch to the application\u2026 " + std::to_string(countdown_left_)));
    return;
  }
  front_countdown->stop();
  mode_use_front->setText(USE_FRONT);
  // The file may have been reloaded during the countdown and no longer parse; the button then
  // stays off.
  mode_use_front->setEnabled(draft_.has_value());
  fill_from_front();
}

// Adds the application in front to the mode shown, in the draft; the file is not written until
// save_modes.
void ModesSection::fill_from_front() {
  const std::string app = text::trim(front_application_ ? front_application_() : "");
  // "Unknown" is taken as no answer, like an empty name, so it does not end up among the
  // applications.
  if (app.empty() || app == "Unknown") {
    show_status("Could not tell which application is in front; type its name instead.", true);
    return;
  }
  if (!draft_) {
    return;
  }
  // No mode may be shown by now, for instance when the last one was removed during the countdown.
  // The click runs the Add handler at once, which sets shown_ to the new entry, so the code below
  // has a row to work on.
  if (shown_ < 0) {
    mode_add->click();
  }
  std::vector<std::string> apps = apps_in(mode_apps->text().toStdString());
  // Names are compared without regard to case: with "Mail" in the field, "mail" in front adds
  // nothing.
  const auto same = [&](const std::string& known) {
    return text::to_lower(known) == text::to_lower(app);
  };
  if (std::none_of(apps.begin(), apps.end(), same)) {
    apps.push_back(app);
  }
  mode_apps->setText(q(joined(apps, ", ")));
  if (text::trim(mode_name->text().toStdString()).empty()) {
    mode_name->setText(q(app));
    modes_list->item(shown_)->setText(q(app));
  }
  keep_fields();
  show_status("Added " + app + " to the mode's applications; Save to keep it.", false);
}

// Reads the fields into a new form without touching the draft. The texts before and after are
// unescaped but not trimmed, since spaces at their ends may be meant.
wording::ModeForm ModesSection::form_from_fields() const {
  wording::ModeForm form;
  form.name = mode_name->text().toStdString();
  form.apps = apps_in(mode_apps->text().toStdString());
  form.refine = choice(mode_refine);
  form.style = mode_style->text().toStdString();
  form.language = text::trim(mode_language->text().toStdString());
  form.engine = mode_engine->currentData().toString().toStdString();
  form.spoken_punctuation = choice(mode_spoken_punctuation);
  form.before = wording::unescaped_field(mode_before->text().toStdString());
  form.after = wording::unescaped_field(mode_after->text().toStdString());
  form.spacing = choice(mode_spacing);
  return form;
}

// Does nothing when no mode is shown, so callers need not check first.
void ModesSection::keep_fields() {
  if (!draft_ || shown_ < 0 || shown_ >= static_cast<int>(draft_->modes.size())) {
    return;
  }
  wording::ModesDraft::Entry& entry = draft_->modes[static_cast<std::size_t>(shown_)];
  wording::ModeForm form = form_from_fields();
  // The fields show apps trimmed: an untouched list stays as the file has it.
  if (apps_in(joined(entry.form.apps, ",")) == form.apps) {
    form.apps = entry.form.apps;
  }
  entry.form = std::move(form);
}

void ModesSection::enable_fields(bool on) {
  // Remove is here because it needs a mode to act on. The list and Add need just a draft, and
  // load_modes switches those.
  for (QWidget* field : std::initializer_list<QWidget*>{
           mode_name, mode_apps, mode_use_front, mode_refine, mode_style, mode_language,
           mode_engine, mode_spoken_punctuation, mode_before, mode_after, mode_spacing,
           mode_remove}) {
    field->setEnabled(on);
  }
}

// A row outside the draft, such as -1 from an empty list, sets shown_ to -1, empties the fields
// and turns them off. Edits still in the fields are overwritten, so a caller that wants them runs
// keep_fields first.
void ModesSection::show_mode(int row) {
  filling_ = true;
  shown_ = draft_ && row >= 0 && row < static_cast<int>(draft_->modes.size()) ? row : -1;
  const wording::ModeForm form =
      shown_ >= 0 ? draft_->modes[static_cast<std::size_t>(shown_)].form : wording::ModeForm{};
  mode_name->setText(q(form.name));
  mode_apps->setText(q(joined(form.apps, ", ")));
  set_choice(mode_refine, form.refine);
  mode_style->setText(q(form.style));
  mode_language->setText(q(form.language));
  // findData gives -1 for a value the box does not have; max turns that into 0, the first item.
  mode_engine->setCurrentIndex(std::max(0, mode_engine->findData(q(form.engine))));
  set_choice(mode_spoken_punctuation, form.spoken_punctuation);
  mode_before->setText(q(wording::escaped_field(form.before)));
  mode_after->setText(q(wording::escaped_field(form.after)));
  set_choice(mode_spacing, form.spacing);
  enable_fields(shown_ >= 0);
  filling_ = false;
}

// Starts again from the file and drops edits not yet saved. When the file is refused or does not
// parse, draft_ stays empty, and that is what turns off editing and saving.
void ModesSection::load_modes() {
  filling_ = true;
  // clear() can change the current row, and the handler would then work with the draft that is
  // about to go.
  modes_list->clear();
  filling_ = false;
  draft_.reset();
  opened_.clear();
  modes_status->clear();
  if (store_) {
    const wording::FileText read =
        wording::read_wording_file(store_->folder() / wording::MODES_FILE);
    std::string error;
    if (read.refusal) {
      show_status(*read.refusal + ". The page leaves it alone.", true);
    } else if (draft_ = wording::open_modes(read.text, error); !draft_) {
      show_status(std::string(wording::MODES_FILE) + " does not parse (" + error +
                      "). The modes before it stay in force; mend the file by hand: this page "
                      "does not overwrite it.",
                  true);
    } else {
      // The exact text, because save_modes compares it with the file to notice a change made
      // elsewhere.
      opened_ = read.text;
      opened_modes_ = draft_->modes.size();
    }
  }
  modes_spoken_punctuation->setChecked(draft_ && draft_->spoken_punctuation);
  // Without a draft the boxes show fixed values, punctuation off and spacing on, and are disabled
  // below. Reload is not among the parts switched off, so a file mended by hand can be read again.
  modes_spacing->setChecked(!draft_ || draft_->spacing);
  for (QWidget* part : std::initializer_list<QWidget*>{modes_list, mode_add, modes_save,
                                                       modes_spoken_punctuation, modes_spacing}) {
    part->setEnabled(draft_.has_value());
  }
  if (draft_) {
    filling_ = true;
    for (const wording::ModesDraft::Entry& entry : draft_->modes) {
      modes_list->addItem(q(label_of(entry.form.name)));
    }
    modes_list->setCurrentRow(draft_->modes.empty() ? -1 : 0);
    filling_ = false;
  }
  // Called directly because the row signal was silenced while the list was filled.
  show_mode(draft_ && !draft_->modes.empty() ? 0 : -1);
  show_problems();
}

void ModesSection::show_problems() {
  const std::vector<std::string> problems =
      store_ ? store_->problems(wording::MODES_FILE) : std::vector<std::string>{};
  modes_problems->setText(q(joined(problems, "\n")));
  modes_problems->setVisible(!problems.empty());
}

void ModesSection::show_status(const std::string& message, bool bad) const {
  modes_status->setText(q(message));
  modes_status->setStyleSheet(bad ? "color: #b00020" : "");
}

// Not a pure query: it first takes the fields into the draft, so that what was typed last counts.
bool ModesSection::modes_changed() {
  if (!store_ || !draft_) {
    return false;
  }
  keep_fields();
  // The count reveals a removed mode. Removing one of two and adding another leaves it at 2; the
  // "{}" test below finds that case, and also a new mode left blank, whose form equals its opened
  // one.
  if (draft_->modes.size() != opened_modes_ ||
      modes_spoken_punctuation->isChecked() != draft_->spoken_punctuation ||
      modes_spacing->isChecked() != draft_->spacing) {
    return true;
  }
  return std::any_of(draft_->modes.begin(), draft_->modes.end(), [](const auto& entry) {
    return entry.original == "{}" || entry.form != entry.opened;
  });
}

// Each refusal returns before the write, leaving the file as it was and the draft in place for
// another try.
bool ModesSection::save_modes() {
  if (!store_ || !draft_) {
    show_status(store_ ? std::string(wording::MODES_FILE) +
                             " does not parse; nothing was saved, so that it is not lost."
                       : std::string("The wording files are not read in this session."),
                true);
    return false;
  }
  keep_fields();
  const std::filesystem::path path = store_->folder() / wording::MODES_FILE;
  const wording::FileText now = wording::read_wording_file(path);
  // Someone may have edited the file since load_modes read it; writing the draft over it would
  // lose that edit.
  if (now.refusal || now.text != opened_) {
    show_status(now.refusal ? *now.refusal + ". Nothing was saved."
                            : path.string() +
                                  " changed since this page read it. Nothing was saved: Reload "
                                  "to see it (what you changed here is then lost).",
                true);
    return false;
  }
  draft_->spoken_punctuation = modes_spoken_punctuation->isChecked();
  draft_->spacing = modes_spacing->isChecked();
  const wording::EditedFile edited = wording::edited_modes(*draft_);
  if (!edited.text) {
    show_status(edited.refusal + ". Nothing was saved.", true);
    return false;
  }
  std::error_code ec;
  // The error code is not looked at: if the folder still does not exist, the write below fails and
  // its message is shown.
  std::filesystem::create_directories(store_->folder(), ec);
  if (const auto failure = write_file_atomically(path, *edited.text)) {
    show_status("Could not save " + path.string() + ": " + *failure, true);
    return false;
  }
  log_line("[Settings] Saved " + path.string());
  // load_modes goes back to the first mode, so the row is noted before it. The reload also renews
  // opened_, without which the next save would take this one for a change made elsewhere. The
  // status comes last because load_modes clears it.
  const int row = shown_;
  load_modes();
  modes_list->setCurrentRow(row);
  show_status("Saved. The next dictation uses them.", false);
  return true;
}

}  // namespace tovira
