#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "history/history.h"

struct sqlite3;

namespace tovira {

struct SqliteHistoryOptions {
  // Entries kept in memory while the file cannot be written; beyond it the oldest is dropped.
  std::size_t max_waiting = 1000;
  // How often entries kept in memory are offered to the file again.
  std::chrono::milliseconds retry_period{2000};
};

// The history in one SQLite file (write-ahead log, mode 0600), opened on first use through one
// connection that every call shares.
// - A file SQLite calls corrupt or not a database is renamed aside with a time stamp and a fresh
//   one started; `notice` hears of it once.
// - A file that cannot be written now (busy, locked, full, read-only, I/O error) is left as it
//   is: the entries wait in memory, in order, and are written once it answers (at the next call
//   or the next retry). `notice` hears once per outage unless another connection merely holds it.
// Reads show the waiting entries as if written.
class SqliteHistory : public History {
 public:
  using Notice = std::function<void(const std::string&)>;
  // How long a call waits for another connection's lock before the entry waits in memory.
  static constexpr int BUSY_TIMEOUT_MS = 250;

  explicit SqliteHistory(std::filesystem::path file, Notice notice = {},
                         SqliteHistoryOptions options = {});
  ~SqliteHistory() override;
  SqliteHistory(const SqliteHistory&) = delete;
  SqliteHistory& operator=(const SqliteHistory&) = delete;

  // An entry that has to wait in memory gets a negative id, which update() and remove() take.
  std::int64_t add(const HistoryEntry& entry) override;
  bool update(const HistoryEntry& entry) override;
  bool remove(std::int64_t id) override;
  [[nodiscard]] std::vector<HistoryEntry> recent(std::size_t limit) override;
  [[nodiscard]] std::optional<HistoryEntry> last_retryable() override;
  // Also what the files set aside beside this one still need.
  [[nodiscard]] AudioToKeep audio_to_keep() override;
  // Stops retrying and writes what still waits, giving the file a little longer; what still
  // cannot be written is logged as lost. The destructor does it too.
  void finish_writing() override;

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  // How many changes wait in memory.
  [[nodiscard]] std::size_t waiting();

 private:
  struct Write {
    enum class Kind { Add, Update, Remove } kind;
    HistoryEntry entry;  // remove: only the id
  };

  void open();
  void close();
  // True when the file was moved aside.
  bool set_aside(const std::string& why);
  // Writes the waiting changes in order, stopping at the first the file cannot take.
  void write_waiting();
  // The result of the last change write_waiting() wrote.
  bool apply(const Write& write);
  // Queues a change (the oldest dropped when full), writes what it can, and tells whether the
  // change is written or waiting (true) rather than dropped or without effect.
  bool submit(Write write);
  // Runs a read; false when the file could not be read.
  bool read(const std::function<void(sqlite3*)>& work);
  // Waiting updates and removals applied to entries read from the file.
  void overlay(std::vector<HistoryEntry>& entries) const;
  void begin_outage(int code, const std::string& why);
  void end_outage();
  void keep_retrying();

  std::filesystem::path file_;
  Notice notice_;
  SqliteHistoryOptions options_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;

  std::deque<Write> waiting_;
  std::map<std::int64_t, std::int64_t> stored_as_;  // an id given while waiting -> its row
  std::int64_t next_waiting_id_ = -1;
  bool last_changed_ = false;
  std::string outage_;  // why the file cannot be written; empty while it can
  bool aside_failed_ = false;

  std::condition_variable wake_;
  std::thread retry_;
  bool retrying_ = false;
  bool stopping_ = false;
};

}  // namespace tovira
