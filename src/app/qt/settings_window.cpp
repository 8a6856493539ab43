#include "app/qt/settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "app/qt/qt_shell.h"
#include "app/qt/settings_text.h"
#include "common/log.h"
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

constexpr const char* TITLE = "Tovira Settings";

}  // namespace

SettingsWindow::SettingsWindow(Config& config, Options options)
    : ServiceSection(config, options.run_in_background),
      HotkeySection(options.hotkey_labels),
      MicrophoneSection(options.recorder, options.microphones),
      BehaviourSection(options.autostart_file, options.executable),
      config_(config),
      options_(std::move(options)) {
  if (options_.user_env_file.empty()) {
    options_.user_env_file = Config::user_env_path();
  }
  setWindowTitle(TITLE);
  setMinimumWidth(std::max(480, whole_title_width(*this, TITLE)));

  QGroupBox* service = build_service_group(*this);

  auto* keys = new QGroupBox("Hotkey and microphone");
  auto* keys_form = new QFormLayout(keys);
  add_hotkey_rows(*keys_form);
  add_microphone_rows(*keys_form, *this);
  add_listener_rows(*keys_form);

  QGroupBox* behaviour = build_behaviour_group();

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
    connect(field, &QLineEdit::returnPressed, this, [this] { save(); });
  }
  connect(close_button, &QPushButton::clicked, this, [this] { hide(); });
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  start_listening();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stop_listening();
}

void SettingsWindow::load() {
  load_service();
  load_hotkey(config_);
  load_microphone(config_);
  load_behaviour(config_);
}

void SettingsWindow::open(const std::string& focus) {
  load();
  const auto [valid, message] = config_.validate();
  if (config_.OPENAI_API_KEY().empty() && !key_optional()) {
    problem->setText("No API key yet: paste yours in the API key field and click Save.");
  } else {
    problem->setText(valid ? QString() : q(message));
  }
  if (focus == "hotkey") {
    if (auto refused = hotkey_setting_problem(config_.HOTKEY_MODIFIERS(), config_.HOTKEY_KEY())) {
      problem->setText(q(*refused));
    }
    hotkey->setFocus();
  } else {
    api_key->setFocus();
  }
  show();
  raise();
  activateWindow();
}

void SettingsWindow::open_on_hotkey(const std::string& reason) {
  open("hotkey");
  show_hotkey_note(reason);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool SettingsWindow::save() {
  // A line break would end the line in .env and a NUL cut the value, while the running program
  // used it whole: such a value is refused before anything is saved or used. Only the field is
  // named: the value may be a key.
  for (const auto& [label, field] : {std::pair{"Base URL", base_url}, std::pair{"API key", api_key},
                                     std::pair{"Transcription model", transcription_model},
                                     std::pair{"Refinement model", refine_model}}) {
    const std::u32string typed = text::decode(field->text().toStdString());
    if (std::any_of(typed.begin(), typed.end(), [](char32_t c) { return text::is_control(c); })) {
      problem->setText(q(std::string("The ") + label +
                         " field holds a line break or another control character: remove it "
                         "and save again. Nothing was saved."));
      field->setFocus();
      return false;
    }
  }
  const auto [modifiers, key] = typed_hotkey();
  if (auto refused = hotkey_setting_problem(modifiers, key)) {
    problem->setText(q(*refused));
    hotkey->setFocus();
    return false;
  }
  const std::vector<std::pair<std::string, std::string>> values = {
      {"TOVIRA_OPENAI_BASE_URL", trimmed_text(base_url)},
      {"TRANSCRIPTION_MODEL", trimmed_text(transcription_model)},
      {"REFINE_MODEL", trimmed_text(refine_model)},
      {"HOTKEY_MODIFIERS", joined(modifiers, ",")},
      {"HOTKEY_KEY", key},
      {"HOTKEY_MODE", chosen_mode()},
      {"TOVIRA_MICROPHONE", chosen_microphone()},
      {"KEEP_RECORDINGS", std::to_string(keep_recordings->value())},
      {"HOTKEY_INPUT_DEVICES", input_devices->isChecked() ? "1" : "0"},
  };
  std::string failures;
  for (const auto& [name, value] : values) {
    config_.set_environment_value(name, value);
    if (auto failure = write_dotenv_value(options_.user_env_file, name, value)) {
      failures = *failure;
    }
  }
  if (auto failure = store_typed_key()) {
    failures = *failure;
  }
  config_.set_language(language->currentData().toString().toStdString());
  store_behaviour(config_);
  show_key_status(!config_.OPENAI_API_KEY().empty());
  problem->setText(failures.empty() ? QString() : q("Saved, but " + failures));
  log_line("[Settings] Saved");
  net::log_if_key_in_clear(config_.OPENAI_BASE_URL());
  if (options_.on_applied) {
    options_.on_applied();
  }
  return true;
}

}  // namespace tovira
