/*
 * Offers the input devices in a combo box and shows the live level of the chosen one.
 * add_microphone_rows creates the widgets and the timer, so it comes before the other methods that
 * use them. From start_listening to stop_listening the recorder monitors the chosen device, and
 * each timer tick polls it and updates the bar or the note. monitoring_ marks that span: outside
 * it, a changed choice does not start the recorder.
 */
#include "app/qt/settings_microphone_section.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/qt/settings_text.h"
#include "config/config.h"

namespace tovira {

namespace {

using settings_text::q;

constexpr const char* SPEAK_TO_TEST = "Speak to test the microphone";
// About 15 readings a second: smooth to the eye, nothing for the UI thread.
constexpr int LEVEL_INTERVAL_MS = 66;
// The bar spans the 60 dB below full scale: a quiet room near the bottom, speech around two
// thirds.
constexpr double LEVEL_FLOOR_DB = -60.0;

// Maps the decibels linearly onto 0-100. An rms of 0.1 is -20 dB, and (-20 + 60) / 60 gives 67;
// 0.001 and below give 0. The negated test also catches NaN, which would pass a plain rms <= 0.0.
int level_percent(double rms) {
  if (!(rms > 0.0)) {
    return 0;
  }
  const double db = 20.0 * std::log10(rms);
  return static_cast<int>(
      std::lround(std::clamp((db - LEVEL_FLOOR_DB) / -LEVEL_FLOOR_DB, 0.0, 1.0) * 100.0));
}

}  // namespace

MicrophoneSection::MicrophoneSection(std::shared_ptr<Recorder> recorder,
                                     std::function<std::vector<std::string>()> microphones)
    : recorder_(std::move(recorder)), microphones_(std::move(microphones)) {}

MicrophoneSection::~MicrophoneSection() {
  // monitoring_ is set only when there is a recorder, so no null check is needed here.
  if (monitoring_) {
    recorder_->stop_level_monitor();
  }
}

void MicrophoneSection::add_microphone_rows(QFormLayout& form, QWidget& owner) {
  microphone = new QComboBox;
  microphone_level = new QProgressBar;
  microphone_level->setRange(0, 100);
  microphone_level->setTextVisible(false);
  microphone_level->setMaximumHeight(12);
  microphone_level->setAccessibleName("Microphone level");
  microphone_note = new QLabel(SPEAK_TO_TEST);
  microphone_note->setWordWrap(true);
  level_timer = new QTimer(&owner);
  level_timer->setInterval(LEVEL_INTERVAL_MS);
  form.addRow("Microphone", microphone);
  auto* level_box = new QVBoxLayout;
  level_box->setContentsMargins(0, 0, 0, 0);
  level_box->addWidget(microphone_level);
  level_box->addWidget(microphone_note);
  form.addRow("", level_box);
  if (!recorder_) {
    microphone_level->hide();
    microphone_note->hide();
  }
  QObject::connect(microphone, &QComboBox::currentIndexChanged, &owner,
                   [this] { monitor_chosen_microphone(); });
  QObject::connect(level_timer, &QTimer::timeout, &owner, [this] { show_level(); });
}

void MicrophoneSection::load_microphone(const Config& config) {
  // Filled silently: only the choice it ends on is listened to.
  const QSignalBlocker quiet(microphone);
  microphone->clear();
  microphone->addItem("System default", "");
  if (microphones_) {
    for (const std::string& name : microphones_()) {
      microphone->addItem(q(name), q(name));
    }
  }
  const int device = microphone->findData(q(config.MICROPHONE()));
  // A configured device that is not listed now, such as an unplugged one, gets its own item, so
  // that loading does not switch the choice to another device.
  if (device < 0) {
    microphone->addItem(q(config.MICROPHONE()), q(config.MICROPHONE()));
  }
  microphone->setCurrentIndex(std::max(0, microphone->findData(q(config.MICROPHONE()))));
  // The blocked signal cannot start the monitor for the new choice, so it is called directly; it
  // does nothing unless listening is on.
  monitor_chosen_microphone();
}

std::string MicrophoneSection::chosen_microphone() const {
  return microphone->currentData().toString().toStdString();
}

void MicrophoneSection::start_listening() {
  if (!recorder_ || monitoring_) {
    return;
  }
  // Set first, because monitor_chosen_microphone returns at once while it is false.
  monitoring_ = true;
  monitor_chosen_microphone();
  show_level();
  level_timer->start();
}

void MicrophoneSection::stop_listening() {
  level_timer->stop();
  if (!monitoring_) {
    return;
  }
  monitoring_ = false;
  recorder_->stop_level_monitor();
}

void MicrophoneSection::monitor_chosen_microphone() {
  if (!monitoring_) {
    return;
  }
  recorder_->start_level_monitor(chosen_microphone());
}

void MicrophoneSection::show_level() {
  const LevelMonitorStatus status = recorder_->level_monitor_status();
  // The timer keeps running after a failure, so a later tick without one brings back the bar and
  // the usual note.
  if (status.failure) {
    microphone_level->hide();
    microphone_note->setText(q("This microphone cannot be heard: " + *status.failure));
    return;
  }
  microphone_note->setText(SPEAK_TO_TEST);
  microphone_level->show();
  microphone_level->setValue(level_percent(recorder_->get_level().first));
}

}  // namespace tovira
