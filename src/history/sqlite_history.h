#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "history/history.h"

struct sqlite3;

namespace tovira {

// The history in one SQLite file (write-ahead log, mode 0600), opened on first use through one
// connection that every call shares. A file that cannot be read or stays locked is renamed aside
// with a time stamp and a fresh one is started; `notice` hears of it once each time.
class SqliteHistory : public History {
 public:
  using Notice = std::function<void(const std::string&)>;
  // How long a write waits for another connection's lock before the file is set aside.
  static constexpr int BUSY_TIMEOUT_MS = 250;

  explicit SqliteHistory(std::filesystem::path file, Notice notice = {});
  ~SqliteHistory() override;
  SqliteHistory(const SqliteHistory&) = delete;
  SqliteHistory& operator=(const SqliteHistory&) = delete;

  std::int64_t add(const HistoryEntry& entry) override;
  bool update(const HistoryEntry& entry) override;
  bool remove(std::int64_t id) override;
  [[nodiscard]] std::vector<HistoryEntry> recent(std::size_t limit) override;
  [[nodiscard]] std::optional<HistoryEntry> last_retryable() override;
  [[nodiscard]] std::vector<std::string> audio_to_keep() override;

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  // Runs `work` on an open connection; a damaged or locked file is set aside and `work` runs
  // once more on a fresh one. False (logged) when it still fails.
  bool run(const char* what, const std::function<void(sqlite3*)>& work);
  void open();
  void close();
  void set_aside(const std::string& why);

  std::filesystem::path file_;
  Notice notice_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace tovira
