/*
 * Builds the form for the speech service, fills it from the configuration and keeps its notes in
 * step with what is typed. Changes to the base URL go through show_address_notes, which ends in
 * show_realtime_notes, because the realtime address can be derived from the base URL. The
 * connection test copies the typed values, checks them off the UI thread and queues the result
 * back to it, with testing_ set in between. build_service_group has to run before the other
 * methods, which use its widgets and owner_.
 */
#include "app/qt/settings_service_section.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>

#include "app/qt/connection_check.h"
#include "app/qt/settings_text.h"
#include "common/log.h"
#include "config/config.h"
#include "net/address.h"
#include "realtime/realtime_events.h"

namespace tovira {

namespace {

using settings_text::q;
using settings_text::trimmed_text;

}  // namespace

ServiceSection::ServiceSection(Config& config,
                               std::function<void(std::function<void()>)> run_in_background)
    : config_(config), run_in_background_(std::move(run_in_background)) {}

// Remembers `owner` for the connection test, which uses it to tell whether the window still
// exists, and makes it the context of the connections, so they end with it.
QGroupBox* ServiceSection::build_service_group(QWidget& owner) {
  owner_ = &owner;
  auto* service = new QGroupBox("Speech service");
  auto* service_form = new QFormLayout(service);
  base_url = new QLineEdit;
  url_warning = new QLabel;
  url_warning->setWordWrap(true);
  url_warning->setStyleSheet("color: #b00020");
  url_warning->hide();
  api_key = new QLineEdit;
  api_key->setEchoMode(QLineEdit::Password);
  api_key->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText);
  api_key->setPlaceholderText("Paste a new key to replace the stored one");
  key_status = new QLabel;
  transcription_model = new QLineEdit;
  language = new QComboBox;
  // The name is shown and the code kept as item data, by which load_service finds the entry again.
  for (const auto& [code, name] : Config::SUPPORTED_LANGUAGES()) {
    language->addItem(q(name), q(code));
  }
  refine_model = new QLineEdit;
  transcription_mode = new QComboBox;
  transcription_mode->addItem("Upload the recording at the release", "upload");
  transcription_mode->addItem("Realtime session while you speak", "realtime");
  realtime_url = new QLineEdit;
  realtime_url_warning = new QLabel;
  realtime_url_warning->setWordWrap(true);
  realtime_url_warning->setStyleSheet("color: #b00020");
  realtime_url_warning->hide();
  realtime_model = new QLineEdit;
  test_button = new QPushButton("Test connection");
  test_result = new QLabel;
  test_result->setWordWrap(true);
  service_form->addRow("Base URL", base_url);
  service_form->addRow("", url_warning);
  service_form->addRow("API key", api_key);
  service_form->addRow("", key_status);
  service_form->addRow("Transcription model", transcription_model);
  service_form->addRow("Language", language);
  service_form->addRow("Refinement model", refine_model);
  service_form->addRow("Transcription", transcription_mode);
  service_form->addRow("Realtime URL", realtime_url);
  service_form->addRow("", realtime_url_warning);
  service_form->addRow("Realtime model", realtime_model);
  service_form->addRow(test_button, test_result);
  // The connections come after all widgets exist and the boxes are filled: the first addItem
  // changes the current index, and a handler connected earlier would run on a half-built form.
  QObject::connect(test_button, &QPushButton::clicked, &owner, [this] { test_connection(); });
  // What the address means for the key shows as it is typed.
  QObject::connect(base_url, &QLineEdit::textChanged, &owner, [this] { show_address_notes(); });
  for (QLineEdit* field : {realtime_url, transcription_model}) {
    QObject::connect(field, &QLineEdit::textChanged, &owner, [this] { show_realtime_notes(); });
  }
  QObject::connect(transcription_mode, &QComboBox::currentIndexChanged, &owner,
                   [this] { show_realtime_notes(); });
  return service;
}

// The stored key is not put into the field; just whether there is one goes on to the status line.
void ServiceSection::load_service() {
  const ServiceSettings service = config_.service_settings();
  base_url->setText(q(service.base_url));
  api_key->clear();
  show_key_status(!service.api_key.empty());
  transcription_model->setText(q(service.transcription_model));
  // A language the box does not have gives -1 from findData, which max turns into the first entry;
  // the mode below works alike.
  language->setCurrentIndex(std::max(0, language->findData(q(config_.TRANSCRIPTION_LANGUAGE()))));
  refine_model->setText(q(service.refine_model));
  transcription_mode->setCurrentIndex(
      std::max(0, transcription_mode->findData(q(config_.TRANSCRIPTION_MODE()))));
  realtime_url->setText(q(config_.REALTIME_URL()));
  realtime_model->setText(q(config_.REALTIME_MODEL()));
  show_realtime_notes();
  test_result->clear();
}

// An empty result covers both a stored key and an empty field. key_stored_ is left alone:
// show_key_status is what updates it.
std::optional<std::string> ServiceSection::store_typed_key() {
  if (trimmed_text(api_key).empty()) {
    return std::nullopt;
  }
  std::optional<std::string> refused;
  if (const std::string failure = config_.set_api_key(trimmed_text(api_key)); !failure.empty()) {
    refused = "the key could not be stored: " + failure;
  }
  // Emptied after a failure too, so the key does not linger in the field; it has to be pasted
  // again for another try.
  api_key->clear();
  return refused;
}

// The flag is kept because the status is worked out anew at each change of the base URL, without
// asking the configuration again.
void ServiceSection::show_key_status(bool stored) {
  key_stored_ = stored;
  show_address_notes();
}

// Goes by the text in the field, which may not be saved yet.
bool ServiceSection::key_optional() const {
  return net::is_local_address(trimmed_text(base_url));
}

void ServiceSection::show_address_notes() const {
  if (key_stored_) {
    key_status->setText("Key: stored");
  } else {
    key_status->setText(key_optional()
                            ? "Key: not set (optional for a service on this machine or network)"
                            : "Key: not set");
  }
  const std::string warning = clear_text_warning(trimmed_text(base_url));
  url_warning->setText(q(warning));
  url_warning->setVisible(!warning.empty());
  show_realtime_notes();
}

void ServiceSection::show_realtime_notes() const {
  // Null until build_service_group has created the field.
  if (realtime_url == nullptr) {
    return;
  }
  const bool realtime = transcription_mode->currentData().toString() == "realtime";
  realtime_url->setEnabled(realtime);
  realtime_model->setEnabled(realtime);
  // With an empty first argument this gives the address that follows from the base URL, shown as
  // the placeholder so the user sees what leaving the field empty means.
  const std::string derived = realtime::session_url("", trimmed_text(base_url));
  realtime_url->setPlaceholderText(q(derived.empty() ? "ws:// or wss:// address" : derived));
  realtime_model->setPlaceholderText(
      trimmed_text(transcription_model).empty()
          ? QString("The transcription model")
          : q(trimmed_text(transcription_model) + " (the transcription model)"));
  // The warning is about the address in effect, typed or derived, so an empty field can have one
  // as well. In upload mode it is hidden, whatever the field holds.
  const std::string used =
      realtime::session_url(trimmed_text(realtime_url), trimmed_text(base_url));
  const std::string warning = realtime ? clear_text_warning(used) : std::string();
  realtime_url_warning->setText(q(warning));
  realtime_url_warning->setVisible(!warning.empty());
}

// Tests the values as typed, so a new address or key can be tried before it is saved.
void ServiceSection::test_connection() {
  if (testing_) {
    return;
  }
  const std::string typed = trimmed_text(api_key);
  // A typed key goes before the stored one.
  const std::string key = typed.empty() ? config_.OPENAI_API_KEY() : typed;
  // A service on this machine or the local network may take no key: it is tested without.
  if (key.empty() && !key_optional()) {
    test_result->setText("No API key: paste one above first.");
    return;
  }
  // Set after the check for a missing key: that path returns without a test, and nothing would
  // reset the flag.
  testing_ = true;
  // A disabled button hands its focus to the next field, here the hotkey field, which takes the
  // next combination pressed as the new hotkey (and keeps Tab): the focus is kept off it instead,
  // and given back to the button afterwards.
  const bool had_focus = test_button->hasFocus();
  if (had_focus) {
    test_button->clearFocus();
  }
  test_button->setEnabled(false);
  test_result->setText(QString::fromUtf8("Testing\u2026"));
  // The answer is carried back through the application object: the window may be gone by then.
  QPointer<QWidget> window(owner_);
  // Copied here because widgets may be read on the UI thread alone; the background work uses this
  // copy.
  const ServiceSettings tested{key, trimmed_text(base_url), trimmed_text(transcription_model),
                               trimmed_text(refine_model)};
  // Runs off the UI thread, where `this` and `window` are merely passed along. The members are not
  // touched until the queued part below runs.
  auto check = [this, window, tested, had_focus] {
    const QString result = q(check_connection(tested));
    QCoreApplication* application = QCoreApplication::instance();
    // The application may have ended while the check ran; there is then nobody to show the result
    // to.
    if (application == nullptr) {
      return;
    }
    QMetaObject::invokeMethod(
        application,
        [this, window, result, had_focus] {
          // The section is part of the window, so with the window gone `this` is invalid too. This
          // has to come before the first use of a member; it runs on the UI thread, where the
          // window is also destroyed, so the window cannot vanish between the check and the use.
          if (window.isNull()) {
            return;
          }
          testing_ = false;
          test_button->setEnabled(true);
          test_result->setText(result);
          // Unless the user has gone on to another field meanwhile.
          if (had_focus && window->focusWidget() == nullptr) {
            test_button->setFocus();
          }
        },
        Qt::QueuedConnection);
  };
  if (run_in_background_) {
    run_in_background_(std::move(check));
  } else {
    // Detached, as joining would block the UI until the service answers.
    std::thread(std::move(check)).detach();
  }
}

}  // namespace tovira
