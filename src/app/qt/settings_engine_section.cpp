/*
 * Builds the engine page and applies the choice of engine and model as it is made: the value goes
 * through store_setting, the first-run offer is shown or hidden to match, and
 * engine_settings_changed tells the window. The checks for a missing model read the config, not
 * the widgets, so a setting has to be stored before they run. build_engine_page comes before
 * load_engine and use_folder, which use the widgets it creates. The idle minutes are loaded here
 * but not stored.
 */
#include "app/qt/settings_engine_section.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <utility>

#include "app/qt/settings_text.h"
#include "config/config.h"

namespace tovira {

namespace {

using settings_text::joined;
using settings_text::q;

// Finds the default model's entry for its label and size. Comparing through std::string compares
// the text of the ids, not their addresses. If no id matches, the first entry stands in, so the
// list must not be empty.
const local_models::Checkpoint& recommended_checkpoint() {
  for (const local_models::Checkpoint& checkpoint : local_models::whisper_checkpoints()) {
    if (std::string(checkpoint.id) == local_models::DEFAULT_LOCAL_MODEL) {
      return checkpoint;
    }
  }
  return local_models::whisper_checkpoints().front();
}

// Decimal megabytes, rounded down: 147,900,000 bytes reads "147 MB".
std::string size_text(const local_models::Checkpoint& checkpoint) {
  return std::to_string(checkpoint.download_bytes / 1000000) + " MB";
}

}  // namespace

EngineSection::EngineSection(Config& config, ModelsListOptions models)
    : config_(config), models_options_(std::move(models)) {}

QWidget* EngineSection::build_engine_page(QWidget& owner) {
  owner_ = &owner;
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);

  const local_models::Checkpoint& base = recommended_checkpoint();
  first_run = new QGroupBox("Start dictating");
  auto* offer = new QVBoxLayout(first_run);
  auto* offer_text = new QLabel(
      q("Dictate with the built-in engine and the " + std::string(base.label) + " model (" +
        size_text(base) + " to download): it works offline; nothing leaves this computer."));
  offer_text->setWordWrap(true);
  first_run_download =
      new QPushButton(q("Download " + std::string(base.label) + " (" + size_text(base) + ")"));
  first_run_download->setDefault(true);
  auto* service_text =
      new QLabel("Or dictate through a speech service, with an account and an API key.");
  service_text->setWordWrap(true);
  first_run_service = new QPushButton(QString::fromUtf8("Use a speech service\u2026"));
  auto* offer_buttons = new QHBoxLayout;
  offer_buttons->addWidget(first_run_download);
  offer_buttons->addStretch();
  offer_buttons->addWidget(first_run_service);
  offer->addWidget(offer_text);
  offer->addWidget(service_text);
  offer->addLayout(offer_buttons);
  layout->addWidget(first_run);

  auto* engine = new QGroupBox("Speech engine");
  auto* engine_box = new QVBoxLayout(engine);
  engine_local = new QRadioButton("Built-in engine: works offline; nothing leaves this computer");
  engine_service = new QRadioButton("A speech service: needs an account and its API key (Service)");
  engine_box->addWidget(engine_local);
  engine_box->addWidget(engine_service);
  layout->addWidget(engine);

  auto* models_group = new QGroupBox("Models for the built-in engine");
  auto* models_box = new QVBoxLayout(models_group);
  // A copy goes to the list with the section's callbacks added; models_options_ itself is kept,
  // because its models_dir is needed for each later locate call.
  ModelsListOptions options = models_options_;
  options.in_use = [this] { return config_.LOCAL_MODEL(); };
  options.use = [this](const std::string& model) { store_setting("LOCAL_MODEL", model); };
  // Besides the note and the offer, this enables the download button again, which its own click
  // had disabled. If files are still missing, the offer can then be used once more.
  options.on_changed = [this] {
    show_model_folder();
    first_run->setVisible(first_run_offered());
    first_run_download->setEnabled(true);
    engine_settings_changed();
  };
  models = new ModelsList(std::move(options));
  models_box->addWidget(models);
  auto* where = new QLabel(q("Models are kept in " + models_options_.models_dir.string() + "."));
  where->setWordWrap(true);
  where->setTextInteractionFlags(Qt::TextSelectableByMouse);
  models_box->addWidget(where);
  use_folder_button = new QPushButton(QString::fromUtf8("Use a folder\u2026"));
  use_folder_button->setToolTip("A Whisper checkpoint you already have, in the model hub's layout");
  folder_note = new QLabel;
  folder_note->setWordWrap(true);
  auto* folder_row = new QHBoxLayout;
  folder_row->addWidget(use_folder_button);
  folder_row->addWidget(folder_note, 1);
  models_box->addLayout(folder_row);
  layout->addWidget(models_group);

  auto* memory = new QFormLayout;
  memory->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  unload_minutes = new QSpinBox;
  unload_minutes->setRange(0, 7 * 24 * 60);  // as far as the setting goes
  unload_minutes->setSuffix(" min");
  // Qt shows this text in place of the number at the minimum, so 0 reads "Never" and 1 reads "1
  // min". The top of the range is 10080 minutes, a week.
  unload_minutes->setSpecialValueText("Never");
  unload_minutes->setToolTip(
      "The model's memory is given back after this long without a dictation; "
      "the next dictation loads it again.");
  memory->addRow("Unload the model when idle for", unload_minutes);
  layout->addLayout(memory);
  layout->addStretch();

  // Connected to clicked, which setChecked does not emit, so load_engine can set the buttons
  // without storing anything. With the owner as context, the connections end when that window is
  // destroyed.
  QObject::connect(engine_local, &QRadioButton::clicked, &owner, [this] { choose_engine(true); });
  QObject::connect(engine_service, &QRadioButton::clicked, &owner,
                   [this] { choose_engine(false); });
  QObject::connect(first_run_download, &QPushButton::clicked, &owner, [this] {
    // An engine that is already the built-in one is not stored again, so the click then goes
    // straight to the download without announcing a settings change.
    if (!engine_local->isChecked()) {
      choose_engine(true);
    }
    models->start_download(local_models::DEFAULT_LOCAL_MODEL);
    first_run_download->setEnabled(false);  // the list shows the download under way
  });
  QObject::connect(first_run_service, &QPushButton::clicked, &owner, [this] {
    choose_engine(false);
    show_service_page();
  });
  QObject::connect(use_folder_button, &QPushButton::clicked, &owner, [this] {
    const QString chosen = QFileDialog::getExistingDirectory(owner_, "Choose a checkpoint folder");
    // A cancelled dialog returns an empty string, and the model in use stays as it was.
    if (!chosen.isEmpty()) {
      use_folder(chosen.toStdString());
    }
  });
  return page;
}

// Sets the widgets from the config. Any engine value other than "local" selects the service
// button.
void EngineSection::load_engine() {
  const bool local = config_.TRANSCRIPTION_ENGINE() == "local";
  engine_local->setChecked(local);
  engine_service->setChecked(!local);
  unload_minutes->setValue(config_.LOCAL_MODEL_UNLOAD_MINUTES());
  models->refresh();
  show_model_folder();
  first_run->setVisible(first_run_offered());
}

// With a service chosen this is false without looking at the disk, whatever model is configured.
// One missing file is enough to make it true.
bool EngineSection::model_missing() const {
  if (config_.TRANSCRIPTION_ENGINE() != "local") {
    return false;
  }
  const auto folder = local_models::locate(config_.LOCAL_MODEL(), models_options_.models_dir);
  return !local_models::missing_files(folder.path).empty();
}

// Locates the folder and lists its missing files again, so the message names what is absent at
// this moment. Returns nullopt when a service is chosen or the model is complete.
std::optional<std::string> EngineSection::model_problem() const {
  if (!model_missing()) {
    return std::nullopt;
  }
  const auto folder = local_models::locate(config_.LOCAL_MODEL(), models_options_.models_dir);
  return local_models::not_ready_message(folder, local_models::missing_files(folder.path));
}

// With no key, the built-in engine and an incomplete model, the offer shows. Switching to the
// service hides it even while the key is still empty, since model_missing is then false.
bool EngineSection::first_run_offered() const {
  return config_.OPENAI_API_KEY().empty() && model_missing();
}

// Also called by the two first-run buttons, where no radio button was clicked, so it sets both
// itself.
void EngineSection::choose_engine(bool local) {
  engine_local->setChecked(local);
  engine_service->setChecked(!local);
  store_setting("TRANSCRIPTION_ENGINE", local ? "local" : "service");
  first_run->setVisible(first_run_offered());
  engine_settings_changed();
}

// The folder is checked before anything is stored: if a file is missing, the previous model stays
// in use and just the note changes. On success the full path becomes LOCAL_MODEL, and
// show_model_folder replaces any earlier complaint in the note.
bool EngineSection::use_folder(const std::filesystem::path& folder) {
  if (const auto missing = local_models::missing_files(folder); !missing.empty()) {
    folder_note->setText(q("That folder cannot be used: it lacks " + joined(missing, ", ") +
                           ". Choose the folder that holds the checkpoint's files."));
    return false;
  }
  store_setting("LOCAL_MODEL", folder.string());
  models->refresh();
  show_model_folder();
  first_run->setVisible(first_run_offered());
  engine_settings_changed();
  return true;
}

// LOCAL_MODEL holds either a hub id or a folder path. For an id the note is emptied; for a path it
// names the folder, and lists the missing files if the folder has since become incomplete.
void EngineSection::show_model_folder() {
  const std::string model = config_.LOCAL_MODEL();
  const auto folder = local_models::locate(model, models_options_.models_dir);
  if (folder.hub_id) {
    folder_note->clear();
    return;
  }
  const auto missing = local_models::missing_files(folder.path);
  folder_note->setText(q("In use: " + folder.path.string() +
                         (missing.empty() ? "" : " (it lacks " + joined(missing, ", ") + ")")));
}

}  // namespace tovira
