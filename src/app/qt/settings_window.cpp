/*
 * Builds the settings window from its sections' widgets, fills the fields from the configuration
 * and writes them back. The constructor only builds; open() loads the values, keeps a snapshot of
 * the fields in loaded_fields_ and picks the page. save() checks the fields before it writes
 * anything, then passes each value to the running configuration and to the user's .env file, and
 * calls on_applied at the end. Unsaved edits are found by comparing the fields with the snapshot,
 * so code that fills the fields must renew it. Settings that apply as they are chosen go through
 * store_setting() and then engine_settings_changed() instead.
 */
#include "app/qt/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

#include "app/qt/qt_shell.h"
#include "app/qt/settings_text.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "config/config.h"
#include "config/dotenv.h"
#include "hotkey/hotkey.h"
#include "net/address.h"

namespace tovira {

namespace {

using settings_text::joined;
using settings_text::q;
using settings_text::trimmed_text;

// Goes to whole_title_width() as well as to the title bar, so the minimum width follows a change
// of the text.
constexpr const char* TITLE = "Tovira Settings";

// The pages' names in the list, in the order of SettingsWindow::Page.
constexpr std::array<const char*, 8> PAGE_NAMES = {"General",
                                                   "Speech engine and models",
                                                   "Service",
                                                   "Words",
                                                   "Modes",
                                                   "Hotkey and microphone",
                                                   "History and recordings",
                                                   "About"};

// Copies from the window's options and fills an empty folder or address with the program's
// default. It must see the options before the constructor moves them into options_.
ModelsListOptions models_list_options(const SettingsWindow::Options& options) {
  ModelsListOptions list;
  list.models_dir = options.models_dir.empty() ? models_dir() : options.models_dir;
  list.hub_url = options.hub_url.empty() ? local_models::hub_url() : options.hub_url;
  list.run_in_background = options.run_in_background;
  list.load_engine = options.load_engine;
  list.unload_in_use = options.unload_model;
  return list;
}

// A page's contents, their width kept and scrolled upright when the screen is short.
QScrollArea* scrolled(QWidget* contents) {
  // Made without a parent: setWidget() takes the contents over, and the page stack takes the area
  // when it is added there.
  auto* area = new QScrollArea;
  area->setWidget(contents);
  // The page follows the area's width. With the horizontal bar off, a wider row would be cut,
  // which is why the constructor works out a minimum width from the pages.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return area;
}

// A page of groups, top to bottom.
QWidget* page_of(std::initializer_list<QWidget*> parts) {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  for (QWidget* part : parts) {
    layout->addWidget(part);
  }
  // Takes up the spare height, so that the groups stay together at the top instead of spreading
  // over a tall page.
  layout->addStretch();
  return page;
}

// Wrapping makes a long text cost height rather than page width, and selecting by mouse lets the
// user copy the version and backend lines.
QLabel* note(const std::string& text) {
  auto* label = new QLabel(q(text));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

// Base classes are set up before members, so each section reads `options` while it is still whole
// and the move into options_ comes last. QWidget is the first base, so `this` is already a widget
// when file_dialogs() takes it as the parent. Nothing is loaded here: the fields get their values
// in open().
SettingsWindow::SettingsWindow(Config& config, Options options)
    : EngineSection(config, models_list_options(options)),
      ServiceSection(config, options.run_in_background),
      HotkeySection(options.hotkey_labels, options.hotkey_bound_by),
      MicrophoneSection(options.recorder, options.microphones),
      BehaviourSection(options.autostart_file, options.executable),
      WordsSection(options.wording, options.choose_file ? options.choose_file : file_dialogs(this)),
      ModesSection(options.wording, options.front_application,
                   options.front_application_countdown_seconds),
      config_(config),
      options_(std::move(options)) {
  // Both defaults are settled once, here, so that save(), store_setting() and may_close() can use
  // them without a check. Calling an empty ask_to_save would throw.
  if (options_.user_env_file.empty()) {
    options_.user_env_file = Config::user_env_path();
  }
  if (!options_.ask_to_save) {
    options_.ask_to_save = save_question(this);
  }
  setWindowTitle(TITLE);
  // A dialog: tiling compositors float it at its own size instead of squeezing it into a column.
  setWindowFlag(Qt::Dialog);

  QWidget* engine = build_engine_page(*this);

  auto* service = new QWidget;
  auto* service_box = new QVBoxLayout(service);
  service_box->addWidget(build_service_group(*this));
  service_box->addStretch();

  auto* keys = new QGroupBox("Hotkey and microphone");
  auto* keys_form = new QFormLayout(keys);
  add_hotkey_rows(*keys_form);
  add_microphone_rows(*keys_form, *this);
  add_listener_rows(*keys_form);

  auto* about = new QGroupBox("About Tovira");
  auto* about_box = new QVBoxLayout(about);
  version = note(std::string("Tovira ") + TOVIRA_VERSION + ", hold-to-talk dictation");
  backends = note("Desktop backends: " +
                  (options_.backends.empty() ? std::string("unknown") : options_.backends));
  about_box->addWidget(version);
  about_box->addWidget(backends);

  history_button = new QPushButton("Open the history\u2026");
  // Without a handler the button is hidden, not left out, so history_button is never null once the
  // window is built.
  history_button->setVisible(static_cast<bool>(options_.open_history));
  // The handler is looked up at the click. The check still matters for a hidden button, because
  // click() can be called on it from code.
  connect(history_button, &QPushButton::clicked, this, [this] {
    if (options_.open_history) {
      options_.open_history();
    }
  });
  auto* history_row = new QWidget;
  auto* history_box = new QHBoxLayout(history_row);
  history_box->setContentsMargins(0, 0, 0, 0);
  history_box->addWidget(history_button);
  history_box->addStretch();

  sections = new QListWidget;
  pages = new QStackedWidget;
  // The order must match PAGE_NAMES and Page, since the three are paired by number only:
  // Page::Words is 3, "Words" is row 3 and build_words_page() stands at index 3. An entry too many
  // does not compile, but one too few leaves a null pointer that the loops below would use.
  const std::array<QWidget*, PAGE_NAMES.size()> contents = {
      page_of({build_behaviour_group()}),
      engine,
      service,
      build_words_page(),
      build_modes_page(),
      page_of({keys}),
      page_of({build_recordings_group(),
               note("Every dictation is in the history (the tray menu's History): its text, and "
                    "for a failed one its recording, to retry. Recordings are kept in " +
                    recordings_dir().string() + "."),
               history_row}),
      page_of({about}),
  };
  int sidebar = 0;
  for (std::size_t i = 0; i < PAGE_NAMES.size(); ++i) {
    sections->addItem(PAGE_NAMES.at(i));
    sidebar = std::max(sidebar, sections->fontMetrics().horizontalAdvance(PAGE_NAMES.at(i)));
    pages->addWidget(scrolled(contents.at(i)));
  }
  sections->setSpacing(3);
  // Fits the longest name with 32 pixels to spare: a name 150 pixels wide gives a list of 182.
  sections->setFixedWidth(sidebar + 32);
  sections->setCurrentRow(0);
  // From here on the list drives the stack, so turning a page means setting the list's row. Row 0
  // was chosen before this connection, and the stack shows its first page by itself.
  connect(sections, &QListWidget::currentRowChanged, pages, &QStackedWidget::setCurrentIndex);

  problem = new QLabel;
  problem->setWordWrap(true);
  problem->setStyleSheet("color: #b00020");
  save_button = new QPushButton("Save");
  save_button->setDefault(true);
  auto* close_button = new QPushButton("Close");
  auto* buttons = new QHBoxLayout;
  // The stretch gives the message all the spare width, which also keeps the buttons at the right
  // edge.
  buttons->addWidget(problem, 1);
  buttons->addWidget(close_button);
  buttons->addWidget(save_button);

  auto* body = new QHBoxLayout;
  body->addWidget(sections);
  body->addWidget(pages, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(body, 1);
  layout->addLayout(buttons);

  // Wide enough for every page's widest row, so that no compositor cuts one; short screens
  // scroll the page instead.
  int widest = 0;
  int tallest = 0;
  // Measures the pages themselves and not the scroll areas around them, whose own hints do not ask
  // for the full contents.
  for (QWidget* page : contents) {
    widest = std::max(widest, page->minimumSizeHint().width());
    tallest = std::max(tallest, page->sizeHint().height());
  }
  // The largest of three needs wins. With a list of 182, a widest page of 420 and a spacing of 6,
  // the last one is 182 + 420 + 24 + 48 = 674, which beats 640.
  const int width = std::max({640, whole_title_width(*this, TITLE),
                              sections->width() + widest + 4 * layout->spacing() + 48});
  setMinimumSize(width, 480);
  // The height starts from the tallest page but stays within 480 and 760: a page of 500 gives 596,
  // while one of 900 would give 996 and is held at 760, where it scrolls.
  resize(width, std::clamp(tallest + 96, 480, 760));

  connect(save_button, &QPushButton::clicked, this, [this] { save(); });
  // A window is no dialog: its default button does not take Return by itself. A user who pastes
  // the key and presses Return expects it saved.
  for (QLineEdit* field : {base_url, api_key, transcription_model, refine_model}) {
    connect(field, &QLineEdit::returnPressed, this, [this] { save(); });
  }
  connect(close_button, &QPushButton::clicked, this, [this] { close(); });
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  start_listening();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // An accepted close hides the window, so closing it ends the listening here too.
  stop_listening();
}

// Overwrites whatever the fields hold, so open() calls it only when there are no edits to keep.
// The snapshot in loaded_fields_ has to be taken again afterwards, or the fresh values would count
// as edits.
void SettingsWindow::load() {
  load_engine();
  load_service();
  load_hotkey(config_);
  load_microphone(config_);
  load_behaviour(config_);
  load_words();
  load_modes();
}

void SettingsWindow::show_page(Page page) {
  // The connection made in the constructor turns the page. If the row is already the current one,
  // nothing happens.
  sections->setCurrentRow(static_cast<int>(page));
}

SettingsWindow::Page SettingsWindow::current_page() const {
  return static_cast<Page>(sections->currentRow());
}

// Shows one message, the first that applies: a problem with the model, a missing key, then what
// validate() says. With none of them the label is emptied, which also clears an earlier refusal.
// The key and the validation come from config_, so text typed but not yet saved does not count.
void SettingsWindow::show_problem() {
  const auto [valid, message] = config_.validate();
  if (const auto model = model_problem()) {
    // The first run's offer says it all; otherwise the model chosen is not there.
    problem->setText(first_run_offered() ? QString() : q(*model));
  } else if (config_.TRANSCRIPTION_ENGINE() != "local" && config_.OPENAI_API_KEY().empty() &&
             !key_optional()) {
    problem->setText("No API key yet: paste yours in the API key field and click Save.");
  } else {
    problem->setText(valid ? QString() : q(message));
  }
  // A write that failed in store_setting() takes the place of the message chosen above. The
  // exchange empties unsaved_, so it is told once and the next call shows the usual message again.
  if (!unsaved_.empty()) {
    problem->setText(q("Applied for now, but " + std::exchange(unsaved_, {})));
  }
}

// A hidden window is loaded afresh even if its fields still hold edits, which is how edits
// discarded on closing disappear. A focus that matches none of the names below leaves the page as
// it was.
void SettingsWindow::open(const std::string& focus) {
  // Opened again while showing edits (from the tray, say): the edits stay.
  if (!isVisible() || !has_unsaved_changes()) {
    load();
    loaded_fields_ = fields_state();
  }
  show_problem();
  if (focus == "hotkey") {
    // Comes after show_problem(), so that a refusal of the configured hotkey replaces the general
    // message.
    if (auto refused = hotkey_setting_problem(config_.HOTKEY_MODIFIERS(), config_.HOTKEY_KEY())) {
      problem->setText(q(*refused));
    }
    show_page(Page::Keys);
    hotkey->setFocus();
  } else if (focus == "engine" || (focus == "api_key" && model_missing())) {
    // Without its model the built-in engine cannot dictate: the window offers the download.
    show_page(Page::Engine);
    if (first_run_offered()) {
      first_run_download->setFocus();
    } else {
      engine_local->setFocus();
    }
  } else if (focus == "api_key") {
    show_page(Page::Service);
    api_key->setFocus();
  }
  // show() does nothing for a window that is already visible; the two calls after it ask for it to
  // come to the front. Focus set earlier on a field is kept until the window becomes active.
  show();
  raise();
  activateWindow();
}

void SettingsWindow::open_on_hotkey(const std::string& reason) {
  open("hotkey");
  show_hotkey_note(reason);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  // Only a bare Escape closes. With a modifier held it goes on to the base class like other keys.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Serves both save(), which writes these pairs, and fields_state(), which compares them, so a
// setting added here is saved and also noticed as an edit. The API key is not among them: save()
// leaves it to store_typed_key(). Values are in their .env form: the modifiers "ctrl" and "alt"
// become "ctrl,alt", and no modifiers give an empty value.
std::vector<std::pair<std::string, std::string>> SettingsWindow::env_values() const {
  const auto [modifiers, key] = typed_hotkey();
  return {
      {"TOVIRA_OPENAI_BASE_URL", trimmed_text(base_url)},
      {"TRANSCRIPTION_MODEL", trimmed_text(transcription_model)},
      {"REFINE_MODEL", trimmed_text(refine_model)},
      {"TRANSCRIPTION_MODE", transcription_mode->currentData().toString().toStdString()},
      {"REALTIME_URL", trimmed_text(realtime_url)},
      {"REALTIME_MODEL", trimmed_text(realtime_model)},
      {"HOTKEY_MODIFIERS", joined(modifiers, ",")},
      {"HOTKEY_KEY", key},
      {"HOTKEY_MODE", chosen_mode()},
      {"TOVIRA_MICROPHONE", chosen_microphone()},
      {"KEEP_RECORDINGS", std::to_string(keep_recordings->value())},
      {"HOTKEY_INPUT_DEVICES", input_devices->isChecked() ? "1" : "0"},
      {"LOCAL_MODEL_UNLOAD_MINUTES", std::to_string(unload_minutes->value())},
      {"LIVE_TYPING", live_typing->isChecked() ? "true" : "false"},
  };
}

bool SettingsWindow::save() {
  // A line break would end the line in .env and a NUL cut the value, while the running program
  // used it whole: such a value is refused before anything is saved or used. Only the field is
  // named: the value may be a key.
  for (const auto& [label, field] :
       {std::pair{"Base URL", base_url}, std::pair{"API key", api_key},
        std::pair{"Transcription model", transcription_model},
        std::pair{"Refinement model", refine_model}, std::pair{"Realtime URL", realtime_url},
        std::pair{"Realtime model", realtime_model}}) {
    // Decoded first, so that the test sees whole characters and not the bytes of one. The text is
    // not yet trimmed, so a control character at either end is refused as well.
    const std::u32string typed = text::decode(field->text().toStdString());
    if (std::any_of(typed.begin(), typed.end(), [](char32_t c) { return text::is_control(c); })) {
      problem->setText(q(std::string("The ") + label +
                         " field holds a line break or another control character: remove it "
                         "and save again. Nothing was saved."));
      field->setFocus();
      return false;
    }
  }
  // The last check that can refuse the whole save; from the loop below on, values are in use and
  // on disk.
  const auto [modifiers, key] = typed_hotkey();
  if (auto refused = hotkey_setting_problem(modifiers, key)) {
    problem->setText(q(*refused));
    hotkey->setFocus();
    return false;
  }
  std::string failures;
  for (const auto& [name, value] : env_values()) {
    // The first call changes the running program, the second makes the value last. A failed write
    // does not stop the loop: the remaining values are still tried, and `failures` keeps the
    // latest reason.
    config_.set_environment_value(name, value);
    if (auto failure = write_dotenv_value(options_.user_env_file, name, value)) {
      failures = *failure;
    }
  }
  // Must come before show_key_status() and show_problem(), which both look at the key in config_.
  if (auto failure = store_typed_key()) {
    failures = *failure;
  }
  config_.set_language(language->currentData().toString().toStdString());
  store_behaviour(config_);
  show_key_status(!config_.OPENAI_API_KEY().empty());
  show_problem();
  // The Words and Modes pages' changes go with the window's Save too.
  if (words_changed() && !save_words()) {
    // save_words() gives its reason in its own status label, so it is quoted from there; the modes
    // below work the same way.
    failures = "not the words: " + words_status->text().toStdString();
  }
  if (modes_changed() && !save_modes()) {
    failures = "not the modes: " + modes_status->text().toStdString();
  }
  // Set after show_problem(), so that a failed write is what the user reads. Only a complete
  // success renews the snapshot; otherwise the edits still count as unsaved and closing asks
  // again.
  if (!failures.empty()) {
    problem->setText(q("Saved, but " + failures));
  } else {
    loaded_fields_ = fields_state();
  }
  log_line("[Settings] Saved");
  net::log_if_key_in_clear(config_.OPENAI_BASE_URL());
  // Called after a partial failure too, because config_ already holds the new values.
  if (options_.on_applied) {
    options_.on_applied();
  }
  return failures.empty();
}

// For settings that apply at once, without Save. The new value is in use even if the write fails;
// the reason is returned and also kept in unsaved_ for the next show_problem(). The value is
// written to the log, so a key must not be passed here.
std::optional<std::string> SettingsWindow::store_setting(const std::string& name,
                                                         const std::string& value) {
  config_.set_environment_value(name, value);
  auto failure = write_dotenv_value(options_.user_env_file, name, value);
  log_line("[Settings] " + name + " set to " + value);
  if (failure) {
    unsaved_ = *failure;
  }
  return failure;
}

// Call this after store_setting(): show_problem() is what brings a failed write to the user's
// eyes.
void SettingsWindow::engine_settings_changed() {
  show_problem();
  if (options_.on_applied) {
    options_.on_applied();
  }
}

}  // namespace tovira
