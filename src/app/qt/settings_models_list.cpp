/*
 * Shows a table of speech models and lets the user choose, download, delete and time them. Each
 * user action ends in refresh, which derives the rows from the disk, the setting and the running
 * job. A download runs on a background thread that shares a Job with the widget: the thread writes
 * its reports there under a mutex, and the UI thread reads them. When a download succeeds,
 * download_finished starts a speed test, whose result is stored in the model's folder. Widgets and
 * the list's own members are touched only on the UI thread, and queued calls first check that the
 * list still exists.
 */
#include "app/qt/settings_models_list.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "app/qt/settings_text.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/qt/ui_thread.h"

namespace tovira {

namespace {

namespace fs = std::filesystem;
using settings_text::q;

// What the speed test transcribes: five seconds of quiet noise. Digital silence would be no test:
// the engine skips it without running the model. Noise costs the encoder what speech does.
constexpr int SELF_TEST_SECONDS = 5;
constexpr float SELF_TEST_NOISE = 0.02F;  // about -34 dBFS, well above the engine's silence
constexpr int SAMPLE_RATE = 16000;
// The speed measured here, kept beside the model so that it goes with it.
constexpr const char* SPEED_FILE = ".tovira-speed";
// Progress is shown at most this often; a fast download would otherwise flood the UI thread.
constexpr double PROGRESS_INTERVAL = 0.1;
constexpr int PROGRESS_STEPS = 1000;

// Units are decimal, and the switch comes at 100000 bytes: 45300 reads "45 kB" and 100000 reads
// "0.1 MB".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  // The small files of a model would read "0.0 MB of 0.0 MB".
  if (bytes < 100000) {
    std::snprintf(text, sizeof text, "%.0f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  }
  return text;
}

std::string duration_text(double seconds) {
  // Rounding comes before the split, so 59.6 seconds reads "1 min 0 s" and not "60 s".
  const long whole = std::lround(seconds);
  if (whole < 60) {
    return std::to_string(whole) + " s";
  }
  return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

std::string speed_text(double times) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f times real time", times);
  return text;
}

// A missing file, unreadable text or a speed that is not positive counts as not measured.
std::optional<double> read_speed(const fs::path& folder) {
  std::ifstream in(folder / SPEED_FILE);
  double times = 0.0;
  if (in >> times && times > 0.0) {
    return times;
  }
  return std::nullopt;
}

// Five seconds of noise through the engine on this thread; the speed, or why there is none.
std::pair<std::optional<double>, std::string> self_test(
    const std::function<whisper::LoadResult(const fs::path&)>& load, const fs::path& folder) {
  whisper::LoadResult loaded = load(folder);
  if (!loaded.engine) {
    return {std::nullopt, loaded.error};
  }
  std::vector<float> noise(static_cast<std::size_t>(SELF_TEST_SECONDS) * SAMPLE_RATE);
  // The fixed seed repeats the same noise in each run, so that speeds measured at different times
  // compare.
  std::minstd_rand random(SELF_TEST_SECONDS);
  std::uniform_real_distribution<float> level(-SELF_TEST_NOISE, SELF_TEST_NOISE);
  for (float& sample : noise) {
    sample = level(random);
  }
  whisper::TranscribeRequest request;
  request.samples = noise;
  request.language = "en";
  // The clock starts after the model is loaded, so loading does not count against its speed.
  const double started = monotonic_seconds();
  try {
    loaded.engine->transcribe(request);
  } catch (const std::exception& error) {
    return {std::nullopt, error.what()};
  }
  // Seconds of audio per second of work: 5 seconds done in 0.4 give 12.5. The lower bound on the
  // elapsed time prevents a division by zero.
  return {SELF_TEST_SECONDS / std::max(monotonic_seconds() - started, 1e-3), {}};
}

}  // namespace

ModelsList::ModelsList(ModelsListOptions options) : options_(std::move(options)) {
  if (!options_.load_engine) {
    options_.load_engine = [](const fs::path& folder) {
      return whisper::WhisperEngine::load(folder);
    };
  }
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  int column = 0;
  for (const char* heading : {"Model", "Download", "Languages", "On this computer", "Speed here"}) {
    auto* label = new QLabel(QString("<b>%1</b>").arg(heading));
    grid->addWidget(label, 0, column++);
  }
  int line = 1;
  for (const local_models::Checkpoint& checkpoint : local_models::whisper_checkpoints()) {
    add_row(checkpoint, line);
    // Each model takes two grid lines, its columns and below them its progress bar: the first uses
    // 1 and 2, the second 3 and 4.
    line += 2;
  }
  grid->setColumnStretch(3, 1);
  // Between reports too, so that a pause shows as a falling rate rather than a frozen line.
  ticker_ = new QTimer(this);
  ticker_->setInterval(500);
  connect(ticker_, &QTimer::timeout, this, [this] {
    if (job_) {
      show_progress();
    }
  });
  refresh();
}

ModelsList::~ModelsList() {
  // Only sets the flag and does not wait. The background thread holds its own reference to the
  // Job, so the flag outlives this widget.
  if (job_) {
    job_->cancel = true;
  }
}

void ModelsList::add_row(const local_models::Checkpoint& checkpoint, int line) {
  auto* grid = static_cast<QGridLayout*>(layout());
  Row row;
  row.id = checkpoint.id;
  const bool recommended = row.id == local_models::DEFAULT_LOCAL_MODEL;
  row.name = new QLabel(q(std::string(checkpoint.label) + (recommended ? " (recommended)" : "")));
  row.name->setToolTip(q(row.id));
  // Integer division drops the fraction: 77700000 bytes read "77 MB".
  row.size = new QLabel(q(std::to_string(checkpoint.download_bytes / 1000000) + " MB"));
  row.languages = new QLabel(checkpoint.multilingual ? "Multilingual" : "English only");
  row.state = new QLabel;
  row.state->setWordWrap(true);
  row.speed = new QLabel;
  row.use = new QPushButton("Use");
  row.download = new QPushButton("Download");
  row.remove = new QPushButton("Delete");
  row.cancel = new QPushButton("Cancel");
  row.progress = new QProgressBar;
  row.progress->setRange(0, PROGRESS_STEPS);
  row.progress->setTextVisible(false);
  row.progress->setAccessibleName(q("Download of " + row.id));
  row.progress_text = new QLabel;
  // These buttons read the same in each row, so the accessible name adds the model's label to tell
  // them apart.
  for (QPushButton* button : {row.use, row.download, row.remove}) {
    button->setAccessibleName(button->text() + " " + q(checkpoint.label));
  }
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(row.use);
  buttons->addWidget(row.download);
  buttons->addWidget(row.remove);
  grid->addWidget(row.name, line, 0);
  grid->addWidget(row.size, line, 1);
  grid->addWidget(row.languages, line, 2);
  grid->addWidget(row.state, line, 3);
  grid->addWidget(row.speed, line, 4);
  grid->addLayout(buttons, line, 5);
  auto* progress = new QHBoxLayout;
  progress->addWidget(row.progress, 1);
  progress->addWidget(row.progress_text, 2);
  progress->addWidget(row.cancel);
  grid->addLayout(progress, line + 1, 0, 1, 6);
  // The handlers capture the id by value and look the row up again, because the local row is gone
  // once this method returns.
  const std::string id = row.id;
  connect(row.use, &QPushButton::clicked, this, [this, id] {
    if (options_.use) {
      options_.use(id);
    }
    refresh();
    if (options_.on_changed) {
      options_.on_changed();
    }
  });
  connect(row.download, &QPushButton::clicked, this, [this, id] { start_download(id); });
  connect(row.remove, &QPushButton::clicked, this, [this, id] { delete_model(id); });
  connect(row.cancel, &QPushButton::clicked, this, [this] { cancel_download(); });
  rows_.push_back(row);
}

// Throws std::out_of_range for an id that has no row, so callers pass ids taken from the list.
ModelsList::Row& ModelsList::row(const std::string& id) {
  for (Row& row : rows_) {
    if (row.id == id) {
      return row;
    }
  }
  throw std::out_of_range("no such model in the list: " + id);
}

fs::path ModelsList::folder_of(const std::string& id) const {
  return local_models::locate(id, options_.models_dir).path;
}

// A folder with some files still missing, as after an interrupted download, does not count as
// downloaded.
bool ModelsList::is_downloaded(const std::string& id) const {
  return local_models::missing_files(folder_of(id)).empty();
}

void ModelsList::refresh() {
  const std::string in_use = options_.in_use ? options_.in_use() : "";
  for (Row& row : rows_) {
    const bool downloaded = is_downloaded(row.id);
    const bool chosen = row.id == in_use;
    const bool busy = job_ && job_->id == row.id;
    std::string state = downloaded ? (chosen ? "In use" : "Downloaded")
                                   : (chosen ? "Not downloaded (chosen)" : "Not downloaded");
    if (busy) {
      state = "Downloading";
    }
    // The reason for a failure appears only in the row it belongs to, and goes once that model is
    // complete or downloading again.
    if (!downloaded && !busy && row.id == failed_id_ && !last_failure_.empty()) {
      state += ": " + last_failure_;
    }
    row.state->setText(q(state));
    row.use->setVisible(downloaded && !chosen);
    row.download->setVisible(!downloaded && !busy);
    // Only one download runs at a time, so a running job disables this button in the other rows
    // too.
    row.download->setEnabled(!job_);
    row.remove->setVisible(downloaded);
    row.remove->setEnabled(!busy);
    row.progress->setVisible(busy);
    row.progress_text->setVisible(busy);
    row.cancel->setVisible(busy);
    // The row under test keeps its "Measuring" text, which the stored speed or a blank would
    // otherwise overwrite.
    if (row.id != measuring_) {
      const auto speed = downloaded ? read_speed(folder_of(row.id)) : std::nullopt;
      row.speed->setText(speed ? q(speed_text(*speed)) : QString());
    }
  }
}

void ModelsList::run_in_background(std::function<void()> work) const {
  if (options_.run_in_background) {
    options_.run_in_background(std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
}

void ModelsList::start_download(const std::string& id) {
  if (job_) {
    return;
  }
  auto job = std::make_shared<Job>();
  job->id = id;
  // Set before refresh, which reads job_ to show this row as downloading and to disable the other
  // Download buttons.
  job_ = job;
  last_failure_.clear();
  Row& shown = row(id);
  shown.progress->setValue(0);
  shown.progress_text->setText(QString::fromUtf8("Starting\u2026"));
  refresh();
  ticker_->start();
  log_line("[Models] Downloading " + id);
  QPointer<ModelsList> self(this);
  // The thread gets copies of the folder and address rather than this, since the widget may be
  // destroyed during the download. self is tested only inside the calls that run on the UI thread.
  run_in_background([self, job, dir = options_.models_dir, hub = options_.hub_url] {
    local_models::DownloadOptions options;
    options.hub_url = hub;
    options.cancel = &job->cancel;
    double shown_at = 0.0;
    options.on_progress = [&](const std::string& file, const net::DownloadProgress& progress) {
      const double now = monotonic_seconds();
      {
        const std::lock_guard lock(job->mutex);
        // The first report of a new file sets the starting point for its rate. If a download
        // resumes at 300 MB, those bytes are in the first report and are left out of the speed.
        if (job->file != file) {
          job->file_start = {progress.received, now};
        }
        job->file = file;
        job->progress = progress;
      }
      // The report that completes a file skips the time limit, so that its final state is still
      // passed on.
      const bool whole = progress.total && progress.received >= *progress.total;
      if (now - shown_at < PROGRESS_INTERVAL && !whole) {
        return;
      }
      shown_at = now;
      // Waits briefly for the UI thread, which keeps a slow UI from queueing reports without end.
      run_on_ui_thread(
          [self, job]() -> std::optional<std::string> {
            // By the time this runs the job may have ended or another may have started, so only
            // the current job may update the row.
            if (!self.isNull() && self->job_ == job) {
              self->show_progress();
            }
            return std::nullopt;
          },
          2.0);
    };
    const local_models::DownloadResult result = local_models::download(job->id, dir, options);
    const auto failure = run_on_ui_thread(
        [self, job, result]() -> std::optional<std::string> {
          if (!self.isNull()) {
            self->download_finished(job, result);
          }
          return std::nullopt;
        },
        600.0);
    if (failure) {
      log_line("[Models] The download's end was not shown: " + *failure);
    }
  });
}

// Needs a job: the ticker checks job_ first, and a report compares it with its own. The values are
// copied under the lock so that the download's thread does not wait while the widgets change.
void ModelsList::show_progress() {
  std::string file;
  net::DownloadProgress progress;
  std::pair<std::uint64_t, double> start;
  {
    const std::lock_guard lock(job_->mutex);
    file = job_->file;
    progress = job_->progress;
    start = job_->file_start;
  }
  // No report has come yet, so the "Starting" text stays.
  if (file.empty()) {
    return;
  }
  const std::uint64_t received = progress.received;
  const std::optional<std::uint64_t> total = progress.total;
  Row& shown = row(job_->id);
  std::string text = file + ": " + megabytes(received);
  // A total that is unknown or zero leaves the bar where it is and avoids dividing by zero. 45 MB
  // of 180 MB sets it to 250 of 1000.
  if (total && *total > 0) {
    text += " of " + megabytes(*total);
    shown.progress->setValue(static_cast<int>(
        std::min<std::uint64_t>(PROGRESS_STEPS, received * PROGRESS_STEPS / *total)));
  }
  const auto [start_bytes, started_at] = start;
  const double elapsed = monotonic_seconds() - started_at;
  // Half a second and at least one new byte are needed before a rate is shown, which also keeps
  // the division below from a zero rate. 30 MB in 10 seconds give "3.0 MB/s", and 90 MB more then
  // read "30 s left".
  if (elapsed >= 0.5 && received > start_bytes) {
    const double rate = static_cast<double>(received - start_bytes) / elapsed;
    text += ", " + megabytes(static_cast<std::uint64_t>(rate)) + "/s";
    if (total && *total > received) {
      text += ", " + duration_text(static_cast<double>(*total - received) / rate) + " left";
    }
  }
  shown.progress_text->setText(q(text));
}

void ModelsList::cancel_download() {
  // Only asks the thread to stop; the row shows the download as running until download_finished
  // clears the job.
  if (job_) {
    job_->cancel = true;
  }
}

void ModelsList::download_finished(const std::shared_ptr<Job>& job,
                                   const local_models::DownloadResult& result) {
  if (job_ != job) {
    return;
  }
  // Cleared before refresh, or the row would still show as downloading and the Download buttons
  // would stay disabled.
  job_.reset();
  ticker_->stop();
  if (result.folder) {
    log_line("[Models] Downloaded " + job->id);
    // The first model on this computer is the one the next dictation uses.
    const std::string in_use = options_.in_use ? options_.in_use() : "";
    if (options_.use && !local_models::missing_files(folder_of(in_use)).empty()) {
      options_.use(job->id);
    }
    failed_id_.clear();
    refresh();
    // Comes after refresh, which would see no test under way yet and fill in the speed column
    // itself.
    measure_speed(job->id);
  } else {
    log_line("[Models] Download of " + job->id + " ended: " + result.failure);
    failed_id_ = job->id;
    last_failure_ = result.failure == "cancelled" ? "cancelled; Download continues where it stopped"
                                                  : result.failure;
    refresh();
  }
  if (options_.on_changed) {
    options_.on_changed();
  }
}

void ModelsList::measure_speed(const std::string& id) {
  // One test at a time; a request made during another test is dropped, not queued.
  if (!measuring_.empty()) {
    return;
  }
  measuring_ = id;
  row(id).speed->setText(QString::fromUtf8("Measuring\u2026"));
  QPointer<ModelsList> self(this);
  run_in_background([self, id, folder = folder_of(id), load = options_.load_engine] {
    const auto [times, failure] = self_test(load, folder);
    if (times) {
      // Later calls of refresh read the speed from this file, and deleting the model's folder
      // removes it too.
      std::ofstream(folder / SPEED_FILE) << *times << "\n";
      log_line("[Models] " + id + ": " + speed_text(*times) + " on this computer");
    }
    const QString shown = q(times ? speed_text(*times) : "Not measured: " + failure);
    run_on_ui_thread(
        [self, id, shown]() -> std::optional<std::string> {
          if (self.isNull()) {
            return std::nullopt;
          }
          // Cleared after a failed test as well, or no further test could start. The failure text
          // is not stored, so the next refresh replaces it.
          self->measuring_.clear();
          self->row(id).speed->setText(shown);
          return std::nullopt;
        },
        600.0);
  });
}

void ModelsList::delete_model(const std::string& id) {
  // The model being downloaded is refused because its files are still being written, and an id
  // that is not a hub id because the whole folder found for it would be removed.
  if ((job_ && job_->id == id) || !local_models::is_hub_id(id)) {
    return;
  }
  const Row& shown = row(id);
  std::string question = "Delete " + shown.name->text().toStdString() + " (" +
                         shown.size->text().toStdString() +
                         ") from this computer? It can be downloaded again.";
  const bool in_use = options_.in_use && options_.in_use() == id;
  if (in_use) {
    question +=
        " It is the model in use: the built-in engine cannot dictate until a model is "
        "downloaded again.";
  }
  QMessageBox box(QMessageBox::Question, "Delete the model", q(question), QMessageBox::Cancel,
                  this);
  box.setObjectName("delete_model_question");
  QPushButton* confirm = box.addButton("Delete", QMessageBox::DestructiveRole);
  box.exec();
  // Any way of closing the box other than its Delete button, Escape included, leaves the model in
  // place.
  if (box.clickedButton() != confirm) {
    return;
  }
  if (in_use && options_.unload_in_use) {
    options_.unload_in_use();  // the engine must not go on reading a model that is gone
  }
  std::error_code ec;
  // With the error code the call reports a failed removal instead of throwing. Some files may be
  // gone by then, so refresh looks at the disk again in both cases.
  fs::remove_all(folder_of(id), ec);
  if (ec) {
    failed_id_ = id;
    last_failure_ = "could not delete: " + ec.message();
  } else {
    log_line("[Models] Deleted " + id);
  }
  refresh();
  if (options_.on_changed) {
    options_.on_changed();
  }
}

}  // namespace tovira
