#pragma once

#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_models/local_models.h"
#include "whisper/whisper.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace tovira {

struct ModelsListOptions {
  std::filesystem::path models_dir;  // where hub ids' folders are
  std::string hub_url;               // the model hub's address
  // Runs a download or a speed test off the UI thread; absent: a detached thread.
  std::function<void(std::function<void()>)> run_in_background;
  // Loads a checkpoint for the speed test; absent: the real engine.
  std::function<whisper::LoadResult(const std::filesystem::path&)> load_engine;
  std::function<std::string()> in_use;                // LOCAL_MODEL
  std::function<void(const std::string& model)> use;  // makes a model the one in use
  std::function<void()> on_changed;                   // a model arrived, went or was chosen
  std::function<void()> unload_in_use;  // lets go of the model in use before its files go
};

// The Whisper checkpoints as a list: each with its download size, its languages, whether it is on
// this computer and in use, and how fast it runs here. Downloads (one at a time) and the speed test
// run off the UI thread; what they report comes back through run_on_ui_thread. UI thread.
class ModelsList : public QWidget {
 public:
  struct Row {
    std::string id;  // hub id
    QLabel* name = nullptr;
    QLabel* size = nullptr;
    QLabel* languages = nullptr;
    QLabel* state = nullptr;  // "In use", "Downloaded", "Not downloaded", ...
    QLabel* speed = nullptr;  // "12.5 times real time" once measured
    QPushButton* use = nullptr;
    QPushButton* download = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* cancel = nullptr;
    QProgressBar* progress = nullptr;  // per mille of the file under way
    QLabel* progress_text = nullptr;   // bytes, rate and time left
  };

  explicit ModelsList(ModelsListOptions options);
  ~ModelsList() override;  // a download under way is cancelled
  ModelsList(const ModelsList&) = delete;
  ModelsList& operator=(const ModelsList&) = delete;

  [[nodiscard]] Row& row(const std::string& id);
  [[nodiscard]] std::vector<Row>& rows() { return rows_; }

  // Each row's state from the disk and the setting.
  void refresh();
  void start_download(const std::string& id);
  void cancel_download();
  // Asks, then removes the model's folder.
  void delete_model(const std::string& id);
  [[nodiscard]] bool downloading() const { return job_ != nullptr; }
  [[nodiscard]] bool measuring() const { return !measuring_.empty(); }
  [[nodiscard]] bool is_downloaded(const std::string& id) const;

 private:
  struct Job {
    std::string id;
    std::atomic<bool> cancel{false};
    std::mutex mutex;  // the latest report, written by the download's thread
    std::string file;
    net::DownloadProgress progress;
    // Where the file's rate is measured from: its bytes and the monotonic time of its first
    // report (resumed bytes do not count as speed).
    std::pair<std::uint64_t, double> file_start;
  };
  void add_row(const local_models::Checkpoint& checkpoint, int line);
  // The latest report of the download under way: bytes, rate and time left.
  void show_progress();
  void download_finished(const std::shared_ptr<Job>& job,
                         const local_models::DownloadResult& result);
  void measure_speed(const std::string& id);
  void run_in_background(std::function<void()> work) const;
  [[nodiscard]] std::filesystem::path folder_of(const std::string& id) const;

  ModelsListOptions options_;
  std::vector<Row> rows_;
  std::shared_ptr<Job> job_;
  QTimer* ticker_ = nullptr;
  std::string last_failure_;  // of the last download, shown in its row
  std::string failed_id_;
  std::string measuring_;  // the model whose speed is being measured
};

}  // namespace tovira
