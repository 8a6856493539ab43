/*
 * Builds the settings form, fills it from the configuration and writes it back. Opening loads the
 * current values before the window shows, so edits left unsaved are dropped. Saving checks the
 * hotkey first, then updates the running configuration, the user's env file and the autostart
 * entry. While the window is visible, a timer polls the recorder's level monitor; monitoring_
 * keeps its start and stop paired across show, hide and destruction. The connection test runs off
 * the UI thread and posts its answer back to the application's event loop.
 */
#include "app/qt/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "app/qt/qt_shell.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "config/config.h"
#include "config/dotenv.h"
#include "hotkey/hotkey.h"
#include "net/http.h"

namespace tovira {

namespace {

constexpr const char* TITLE = "Tovira Settings";
constexpr const char* SPEAK_TO_TEST = "Speak to test the microphone";
// About 15 readings a second: smooth to the eye, nothing for the UI thread.
constexpr int LEVEL_INTERVAL_MS = 66;
// The bar spans the 60 dB below full scale: a quiet room near the bottom, speech around two
// thirds.
constexpr double LEVEL_FLOOR_DB = -60.0;

// Turns an RMS level into the bar's 0 to 100 on a decibel scale. An RMS of 0.1 is -20 dB, so (-20
// + 60) / 60 gives 67; 0.001 and below give 0, 1.0 and above give 100.
int level_percent(double rms) {
  // The negated test also catches NaN, which a plain "rms <= 0" would let through to the
  // logarithm.
  if (!(rms > 0.0)) return 0;
  const double db = 20.0 * std::log10(rms);
  return static_cast<int>(
      std::lround(std::clamp((db - LEVEL_FLOOR_DB) / -LEVEL_FLOOR_DB, 0.0, 1.0) * 100.0));
}

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Trimmed on the way out, so a field holding nothing but spaces counts as empty for the callers.
std::string s(const QLineEdit* field) {
  return text::trim(field->text().toStdString());
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& part : parts) {
    // The separator goes in front of a part once there is text before it, so none trails: "ctrl"
    // and "space" become "ctrl+space".
    out += (out.empty() ? "" : separator) + part;
  }
  return out;
}

// The key of a key event under its setting name; nothing for a key that names none.
std::optional<std::string> key_setting(const QKeyEvent& event) {
  const int key = event.key();
  if (key == Qt::Key_Space) return "space";
  if (key == Qt::Key_Return || key == Qt::Key_Enter) return "enter";
  if (key == Qt::Key_Tab) return "tab";
  if (key == Qt::Key_Escape) return "esc";
  // Qt numbers these keys in sequence, so the offset is the name: Key_F5 lies four past Key_F1 and
  // gives "f5".
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return "f" + std::to_string(key - Qt::Key_F1 + 1);
  // Qt's letter codes are the same with or without Shift; the setting's name is lower case and
  // Shift is recorded as a modifier.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::string(1, char('a' + (key - Qt::Key_A)));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return std::string(1, char('0' + (key - Qt::Key_0)));
  return std::nullopt;
}

// The modifier as the field writes it: the logo key has several names in the settings, and the
// default's "cmd" means nothing on a PC keyboard.
std::string shown_modifier(const std::string& name) {
#if defined(__APPLE__)
  return name;
#else
  // These spellings become "super", the word HotkeyField writes for the same key, so a loaded
  // combination and a pressed one read alike. A later save stores "super" as well.
  for (const char* logo : {"cmd", "command", "win", "meta", "logo"}) {
    if (name == logo) return "super";
  }
  return name;
#endif
}

// A field that shows the combination pressed in it ("super+shift+space").
class HotkeyField : public QLineEdit {
 public:
  HotkeyField() {
    // Read-only blocks typed text and pasting; key presses still arrive at the handler below.
    setReadOnly(true);
    setPlaceholderText("Click here and press the combination");
  }

 protected:
  // The event is neither ignored nor given to the base class, so it stops here: Escape becomes
  // "esc" instead of reaching the window's handler, which would close it.
  void keyPressEvent(QKeyEvent* event) override {
    const auto key = key_setting(*event);
    if (!key) return;  // a modifier alone: wait for the key
    std::vector<std::string> parts;
    // The modifiers are written in a fixed order, whichever was pressed first, so one combination
    // has one spelling.
    const Qt::KeyboardModifiers held = event->modifiers();
    if (held & Qt::ControlModifier) parts.emplace_back("ctrl");
    if (held & Qt::AltModifier) parts.emplace_back("alt");
    if (held & Qt::MetaModifier) parts.emplace_back("super");
    if (held & Qt::ShiftModifier) parts.emplace_back("shift");
    parts.push_back(*key);
    setText(q(joined(parts, "+")));
  }
  bool focusNextPrevChild(bool /*next*/) override { return false; }  // Tab may be the key
};

// "super+shift+space" -> modifiers and key.
std::pair<std::vector<std::string>, std::string> split_hotkey(const std::string& combination) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The "<=" gives the loop one pass for an empty string and one for the end after a trailing "+".
  // So parts is never empty and back() below is valid: "ctrl+a" gives "ctrl" and "a", while
  // "ctrl+" gives "ctrl" and an empty key.
  while (start <= combination.size()) {
    std::size_t plus = combination.find('+', start);
    if (plus == std::string::npos) plus = combination.size();
    parts.push_back(text::trim(combination.substr(start, plus - start)));
    start = plus + 1;
  }
  const std::string key = parts.back();
  parts.pop_back();
  return {parts, key};
}

// One small authenticated request; blocks up to its deadline. The outcome in plain words.
std::string connection_outcome(std::string base, const std::string& key) {
  // Users type the base with or without a final slash; dropping it keeps "/models" from being
  // joined with two.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  net::RequestLimits limits;
  limits.timeout_seconds = 10.0;
  limits.deadline_seconds = 15.0;
  // 1 MiB. The body is not used here; the status alone decides the wording.
  limits.max_response_bytes = std::size_t{1} << 20;
  const net::Outcome outcome =
      net::get(base + "/models", {{"Authorization", "Bearer " + key}}, limits);
  // A failure means no usable answer came, so it is handled before the status is looked at.
  if (outcome.failure) return "Could not reach the service: " + *outcome.failure;
  const int status = outcome.response.status;
  // The two statuses HTTP has for missing or insufficient credentials; they point at the key and
  // not at the address.
  if (status == 401 || status == 403) {
    return "The service refused the key (HTTP " + std::to_string(status) + ").";
  }
  if (status >= 200 && status < 300) return "Connected: the service accepted the key.";
  // Other answers, such as a 404 for a wrong base path or a 500, say nothing about the key, so the
  // number is shown as it is.
  return "The service answered HTTP " + std::to_string(status) + ".";
}

std::filesystem::path default_autostart_file() {
  const char* home = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules accept an absolute path here; an unset, empty or relative value falls back to
  // ~/.config.
  const std::filesystem::path base =
      home != nullptr && *home == '/' ? std::filesystem::path(home) : home_dir() / ".config";
  return base / "autostart" / "tovira.desktop";
}

}  // namespace

// Creates the widgets and their connections but puts no settings into them; load() does that at
// each opening. Widgets are made without a parent and get one through the layouts, which ends in
// this window owning them.
SettingsWindow::SettingsWindow(Config& config, Options options)
    : config_(config), options_(std::move(options)) {
  // An empty path means the user's real location; a caller that sets one redirects the reads and
  // writes of that file.
  if (options_.user_env_file.empty()) options_.user_env_file = Config::user_env_path();
  if (options_.autostart_file.empty()) options_.autostart_file = default_autostart_file();
  if (options_.executable.empty()) options_.executable = (executable_dir() / "tovira").string();
  setWindowTitle(TITLE);
  setMinimumWidth(std::max(480, whole_title_width(*this, TITLE)));

  auto* service = new QGroupBox("Speech service");
  auto* service_form = new QFormLayout(service);
  base_url = new QLineEdit;
  api_key = new QLineEdit;
  api_key->setEchoMode(QLineEdit::Password);
  api_key->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText);
  api_key->setPlaceholderText("Paste a new key to replace the stored one");
  key_status = new QLabel;
  transcription_model = new QLineEdit;
  language = new QComboBox;
  // Each entry shows the name and carries the code as its data. load() selects by code and save()
  // reads it back, so the wording can change freely.
  for (const auto& [code, name] : Config::SUPPORTED_LANGUAGES()) {
    language->addItem(q(name), q(code));
  }
  refine_model = new QLineEdit;
  test_button = new QPushButton("Test connection");
  test_result = new QLabel;
  test_result->setWordWrap(true);
  service_form->addRow("Base URL", base_url);
  service_form->addRow("API key", api_key);
  service_form->addRow("", key_status);
  service_form->addRow("Transcription model", transcription_model);
  service_form->addRow("Language", language);
  service_form->addRow("Refinement model", refine_model);
  service_form->addRow(test_button, test_result);

  auto* keys = new QGroupBox("Hotkey and microphone");
  auto* keys_form = new QFormLayout(keys);
  hotkey = new HotkeyField;
  mode = new QComboBox;
  // The order matters: load() selects the mode by position, 0 for hold and 1 for toggle, while
  // save() takes the data string.
  mode->addItem("Hold to talk", "hold");
  mode->addItem("Press to start, press again to stop", "toggle");
  microphone = new QComboBox;
  microphone_level = new QProgressBar;
  microphone_level->setRange(0, 100);
  microphone_level->setTextVisible(false);
  microphone_level->setMaximumHeight(12);
  microphone_level->setAccessibleName("Microphone level");
  microphone_note = new QLabel(SPEAK_TO_TEST);
  microphone_note->setWordWrap(true);
  level_timer = new QTimer(this);
  level_timer->setInterval(LEVEL_INTERVAL_MS);
  hotkey_note = new QLabel;
  hotkey_note->setWordWrap(true);
  hotkey_note->setStyleSheet("color: #b00020");
  hotkey_note->hide();
  keys_form->addRow("Hotkey", hotkey);
  keys_form->addRow("", hotkey_note);
  keys_form->addRow("Mode", mode);
  keys_form->addRow("Microphone", microphone);
  auto* level_box = new QVBoxLayout;
  level_box->setContentsMargins(0, 0, 0, 0);
  level_box->addWidget(microphone_level);
  level_box->addWidget(microphone_note);
  keys_form->addRow("", level_box);
  // Without a recorder showEvent() leaves monitoring_ false and the timer stopped, which keeps the
  // other methods from using the null pointer.
  if (!options_.recorder) {
    microphone_level->hide();
    microphone_note->hide();
  }
  input_devices =
      new QCheckBox("Read the hotkey from the keyboard devices (needs the input group)");
  input_devices->setToolTip(
      "For Wayland desktops that offer no other way; takes effect at the "
      "next start");
  keys_form->addRow("", input_devices);
  keys_form->addRow("", new QLabel("Takes effect at the next start of Tovira."));

  auto* behaviour = new QGroupBox("Behaviour");
  auto* behaviour_box = new QVBoxLayout(behaviour);
  refine = new QCheckBox("Refine text (grammar, punctuation)");
  low_latency = new QCheckBox("Low-latency release mode");
  overlay = new QCheckBox("Show HUD overlay");
  sounds = new QCheckBox("Sounds");
  autostart = new QCheckBox("Start at login");
  for (QCheckBox* box : {refine, low_latency, overlay, sounds, autostart}) {
    behaviour_box->addWidget(box);
  }
  keep_recordings = new QSpinBox;
  // The box also limits values set from code, so load() cannot show a number outside this range.
  keep_recordings->setRange(0, 500);
  auto* keep_row = new QFormLayout;
  keep_row->addRow("Recordings kept", keep_recordings);
  keep_row->addRow("", new QLabel("0 keeps none after a successful dictation; those of failed "
                                  "dictations stay until retried."));
  behaviour_box->addLayout(keep_row);

  auto* about = new QGroupBox("About this session");
  auto* about_box = new QVBoxLayout(about);
  backends = new QLabel(q("Desktop backends: " + (options_.backends.empty() ? std::string("unknown")
                                                                            : options_.backends)));
  backends->setWordWrap(true);
  backends->setTextInteractionFlags(Qt::TextSelectableByMouse);
  about_box->addWidget(backends);

  problem = new QLabel;
  problem->setWordWrap(true);
  problem->setStyleSheet("color: #b00020");
  save_button = new QPushButton("Save");
  save_button->setDefault(true);
  auto* close_button = new QPushButton("Close");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(close_button);
  buttons->addWidget(save_button);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(service);
  layout->addWidget(keys);
  layout->addWidget(behaviour);
  layout->addWidget(about);
  layout->addWidget(problem);
  layout->addLayout(buttons);

  connect(save_button, &QPushButton::clicked, this, [this] { save(); });
  // A window is no dialog: its default button does not take Return by itself. A user who pastes
  // the key and presses Return expects it saved.
  for (QLineEdit* field : {base_url, api_key, transcription_model, refine_model}) {
    // The hotkey field is left out because Return may be the key being chosen there.
    connect(field, &QLineEdit::returnPressed, this, [this] { save(); });
  }
  // Hiding keeps the window for the next opening and, through hideEvent(), stops the microphone
  // monitor.
  connect(close_button, &QPushButton::clicked, this, [this] { hide(); });
  connect(test_button, &QPushButton::clicked, this, [this] { test_connection(); });
  // The signal also fires when code changes the choice, which is why load() blocks it while
  // refilling the list.
  connect(microphone, &QComboBox::currentIndexChanged, this,
          [this] { monitor_chosen_microphone(); });
  connect(level_timer, &QTimer::timeout, this, [this] { show_level(); });
}

SettingsWindow::~SettingsWindow() {
  // Needed for a window destroyed while visible: once this destructor has run, a hide from
  // QWidget's own destructor no longer reaches hideEvent() here.
  if (monitoring_) options_.recorder->stop_level_monitor();
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events can repeat, for instance when a minimised window is restored, so a running monitor
  // is left as it is.
  if (!options_.recorder || monitoring_) return;
  // Set before the call below, which returns at once while the flag is false.
  monitoring_ = true;
  monitor_chosen_microphone();
  // Fills the bar right away instead of one timer interval later.
  show_level();
  level_timer->start();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  level_timer->stop();
  // Pairs each stop with a start: a hide without monitoring, or with no recorder at all, ends
  // here.
  if (!monitoring_) return;
  monitoring_ = false;
  options_.recorder->stop_level_monitor();
}

void SettingsWindow::monitor_chosen_microphone() {
  // While the window is hidden, a changed choice must not open the microphone; showEvent() starts
  // with whatever is selected then.
  if (!monitoring_) return;
  // "System default" carries an empty string as its data. When the choice changes, this is a
  // second start with no stop in between.
  options_.recorder->start_level_monitor(microphone->currentData().toString().toStdString());
}

void SettingsWindow::show_level() {
  const LevelMonitorStatus status = options_.recorder->level_monitor_status();
  // The timer keeps running after a failure, so the bar comes back by itself once the status no
  // longer reports one.
  if (status.failure) {
    microphone_level->hide();
    microphone_note->setText(q("This microphone cannot be heard: " + *status.failure));
    return;
  }
  microphone_note->setText(SPEAK_TO_TEST);
  microphone_level->show();
  microphone_level->setValue(level_percent(options_.recorder->get_level().first));
}

void SettingsWindow::load() {
  const ServiceSettings service = config_.service_settings();
  base_url->setText(q(service.base_url));
  // The stored key is never put in the field, just whether there is one. An empty field later
  // tells save() to keep it.
  api_key->clear();
  key_status->setText(service.api_key.empty() ? "Key: not set" : "Key: stored");
  transcription_model->setText(q(service.transcription_model));
  // findData() gives -1 for a language that is not in the list; max() turns that into the first
  // entry.
  language->setCurrentIndex(std::max(0, language->findData(q(config_.TRANSCRIPTION_LANGUAGE()))));
  refine_model->setText(q(service.refine_model));
  test_result->clear();
  hotkey_note->clear();
  hotkey_note->hide();
  std::vector<std::string> keys;
  for (const std::string& modifier : config_.HOTKEY_MODIFIERS())
    keys.push_back(shown_modifier(modifier));
  keys.push_back(config_.HOTKEY_KEY());
  hotkey->setText(q(joined(keys, "+")));
  mode->setCurrentIndex(config_.HOTKEY_MODE() == "toggle" ? 1 : 0);
  // Filled silently: only the choice it ends on is listened to.
  const QSignalBlocker quiet(microphone);
  // Clearing and adding entries moves the current index; without the blocker each move would
  // restart the monitor on a passing choice.
  microphone->clear();
  microphone->addItem("System default", "");
  if (options_.microphones) {
    for (const std::string& name : options_.microphones()) {
      microphone->addItem(q(name), q(name));
    }
  }
  const int device = microphone->findData(q(config_.MICROPHONE()));
  // A configured microphone that is not listed now, perhaps unplugged, gets its own entry.
  // Otherwise the choice would fall to the default and the next save would overwrite the setting.
  if (device < 0) microphone->addItem(q(config_.MICROPHONE()), q(config_.MICROPHONE()));
  microphone->setCurrentIndex(std::max(0, microphone->findData(q(config_.MICROPHONE()))));
  // The fallback applies when the configuration holds no value for the toggle: refinement and
  // sounds start on, the other two off.
  refine->setChecked(config_.toggle("refine").value_or(true));
  low_latency->setChecked(config_.toggle("low_latency").value_or(false));
  overlay->setChecked(config_.toggle("overlay").value_or(false));
  sounds->setChecked(config_.toggle("sounds").value_or(true));
  std::error_code ec;
  // The file's existence is the setting; no copy is kept in the configuration. With the error
  // code, a failed check reads as off instead of throwing.
  autostart->setChecked(std::filesystem::exists(options_.autostart_file, ec));
  keep_recordings->setValue(config_.KEEP_RECORDINGS());
  input_devices->setChecked(config_.HOTKEY_INPUT_DEVICES());
  // The blocker above swallowed the signal, so a window already on screen is moved to the loaded
  // microphone here. A hidden one ignores the call.
  monitor_chosen_microphone();
}

void SettingsWindow::open(const std::string& focus) {
  load();
  const auto [valid, message] = config_.validate();
  // A missing key is the usual first-run state and gets an instruction instead of the validation
  // message.
  if (config_.OPENAI_API_KEY().empty()) {
    problem->setText("No API key yet: paste yours in the API key field and click Save.");
  } else {
    problem->setText(valid ? QString() : q(message));
  }
  if (focus == "hotkey") {
    // Overrides the message chosen above, since the user was sent here for the hotkey.
    if (auto refused = hotkey_setting_problem(config_.HOTKEY_MODIFIERS(), config_.HOTKEY_KEY())) {
      problem->setText(q(*refused));
    }
    hotkey->setFocus();
  } else {
    api_key->setFocus();
  }
  show();
  // A window already open behind others is not brought forward by show() alone.
  raise();
  activateWindow();
}

void SettingsWindow::open_on_hotkey(const std::string& reason) {
  // Must come first: open() runs load(), which clears and hides the note set below.
  open("hotkey");
  hotkey_note->setText(q(reason));
  hotkey_note->show();
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  // Arrives here when the focused widget did not take the key. Escape with a modifier goes on to
  // the base class.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool SettingsWindow::save() {
  const auto [modifiers, key] = split_hotkey(s(hotkey));
  // Checked before anything is written, so a refused combination leaves the configuration and
  // files untouched and the user's other edits in the form.
  if (auto refused = hotkey_setting_problem(modifiers, key)) {
    problem->setText(q(*refused));
    hotkey->setFocus();
    return false;
  }
  const std::vector<std::pair<std::string, std::string>> values = {
      {"TOVIRA_OPENAI_BASE_URL", s(base_url)},
      {"TRANSCRIPTION_MODEL", s(transcription_model)},
      {"REFINE_MODEL", s(refine_model)},
      {"HOTKEY_MODIFIERS", joined(modifiers, ",")},
      {"HOTKEY_KEY", key},
      {"HOTKEY_MODE", mode->currentData().toString().toStdString()},
      {"TOVIRA_MICROPHONE", microphone->currentData().toString().toStdString()},
      {"KEEP_RECORDINGS", std::to_string(keep_recordings->value())},
      {"HOTKEY_INPUT_DEVICES", input_devices->isChecked() ? "1" : "0"},
  };
  std::string failures;
  for (const auto& [name, value] : values) {
    // Each value goes to two places: the running configuration for now and the env file for the
    // next start. A failed write does not stop the values after it.
    config_.set_environment_value(name, value);
    if (auto failure = write_dotenv_value(options_.user_env_file, name, value)) {
      failures = *failure;
    }
  }
  // Empty means the stored key stays; there is no way to erase it from this field.
  if (!s(api_key).empty()) {
    if (const std::string failure = config_.set_api_key(s(api_key)); !failure.empty()) {
      failures = "the key could not be stored: " + failure;
    }
    api_key->clear();
  }
  config_.set_language(language->currentData().toString().toStdString());
  config_.set_toggle("refine", refine->isChecked());
  config_.set_toggle("low_latency", low_latency->isChecked());
  config_.set_toggle("overlay", overlay->isChecked());
  config_.set_toggle("sounds", sounds->isChecked());
  write_autostart(autostart->isChecked());
  // Asked of the configuration rather than the field, so it shows whether a key is really held
  // after the attempt.
  key_status->setText(config_.OPENAI_API_KEY().empty() ? "Key: not set" : "Key: stored");
  problem->setText(failures.empty() ? QString() : q("Saved, but " + failures));
  log_line("[Settings] Saved");
  // Called last, when the new values are in place for whoever reads them. Failed writes do not
  // prevent it, nor do they change the true result.
  if (options_.on_applied) options_.on_applied();
  return true;
}

void SettingsWindow::test_connection() {
  // One test at a time. The flag is read and written on the UI thread alone, so it needs no lock.
  if (testing_) return;
  const std::string typed = s(api_key);
  // A key typed but not yet saved is tried first, with the base URL as typed, so both can be
  // checked before Save.
  const std::string key = typed.empty() ? config_.OPENAI_API_KEY() : typed;
  if (key.empty()) {
    test_result->setText("No API key: paste one above first.");
    return;
  }
  testing_ = true;
  test_button->setEnabled(false);
  test_result->setText(QString::fromUtf8("Testing\u2026"));
  // The answer is carried back through the application object: the window may be gone by then.
  QPointer<SettingsWindow> window(this);
  // The worker gets copies of the text because widgets may be touched on the UI thread only. It
  // carries the window pointer along without looking inside.
  auto check = [window, base = s(base_url), key] {
    const QString result = q(connection_outcome(base, key));
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(
        application,
        [window, result] {
          // Runs on the UI thread, where the window is also destroyed, so it cannot vanish between
          // this check and the lines below.
          if (window.isNull()) return;
          window->testing_ = false;
          window->test_button->setEnabled(true);
          window->test_result->setText(result);
        },
        Qt::QueuedConnection);
  };
  if (options_.run_in_background) {
    // The caller's runner decides which thread does the blocking request and how long that thread
    // lives.
    options_.run_in_background(std::move(check));
  } else {
    // Detached, so closing or destroying the window never waits for the request, which may last
    // until its 15 second deadline.
    std::thread(std::move(check)).detach();
  }
}

void SettingsWindow::write_autostart(bool on) {
  std::error_code ec;
  if (!on) {
    // Removing a file that is not there is no error, so saving with the box off can be repeated.
    std::filesystem::remove(options_.autostart_file, ec);
    return;
  }
  // A fresh account may have no autostart directory, and opening the file would not create it.
  std::filesystem::create_directories(options_.autostart_file.parent_path(), ec);
  // Rewritten in full at each save with the box on, so the entry follows the current executable
  // path.
  std::ofstream out(options_.autostart_file, std::ios::binary | std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nName=Tovira\nComment=Hold-to-talk dictation\nExec="
      << options_.executable << "\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace tovira
