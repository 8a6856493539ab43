// The history's SQLite file, and the entries that wait in memory while it cannot be written.
#include "history/sqlite_history.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "history/history_files.h"
#include "history/sqlite_statement.h"

namespace tovira {

namespace {

namespace fs = std::filesystem;
using history_sql::check;
using history_sql::exec;
using history_sql::fault_kind;
using history_sql::FaultKind;
using history_sql::SqlFailure;
using history_sql::Statement;

// Ids given to entries that waited in memory, remembered for their later update() or remove().
constexpr std::size_t STORED_AS_KEPT = 4096;
// At exit the file gets longer to answer.
constexpr int LAST_BUSY_TIMEOUT_MS = 2000;

// For the log lines about entries that are given up: with the audio path and the text in it, the
// log still holds what the history loses.
std::string describe(const HistoryEntry& entry) {
  return std::string(outcome_name(entry.outcome)) + " dictation at " +
         std::to_string(static_cast<long long>(entry.started_at)) +
         (entry.audio_path.empty() ? "" : ", audio " + entry.audio_path) +
         (entry.final_text.empty() ? "" : ", text: " + entry.final_text);
}

}  // namespace

// Does not touch the disk; the file is opened by the first call that needs it.
SqliteHistory::SqliteHistory(fs::path file, Notice notice, SqliteHistoryOptions options)
    : file_(std::move(file)), notice_(std::move(notice)), options_(options) {}

SqliteHistory::~SqliteHistory() {
  finish_writing();
}

// Stops the retry thread first, then makes one last attempt to write what waits, and logs what is
// lost. The destructor may call it again: by then the queue is empty and the file closed.
void SqliteHistory::finish_writing() {
  {
    const std::lock_guard lock(mutex_);
    // Stays set, so the last attempt below cannot start a new retry thread.
    stopping_ = true;
  }
  wake_.notify_all();
  if (retry_.joinable()) {
    // Joined without holding mutex_, because the thread needs it to wake up and leave.
    retry_.join();
  }
  const std::lock_guard lock(mutex_);
  if (!waiting_.empty()) {
    try {
      // Opened here so that the longer timeout can be set; write_waiting() then finds the file
      // open and keeps that timeout.
      open();
      sqlite3_busy_timeout(db_, LAST_BUSY_TIMEOUT_MS);
    } catch (...) {
      close();
    }
    write_waiting();
  }
  for (const Write& write : waiting_) {
    // A lost deletion takes no text or audio with it, so it is not reported.
    if (write.kind != Write::Kind::Remove) {
      log_line("[History] Lost at exit, the history file could not be written (" + outage_ +
               "): " + describe(write.entry));
    }
  }
  waiting_.clear();
  close();
}

// Does nothing when the file is already open. A failure on the way closes it again, so a non-null
// db_ means that every step below succeeded.
void SqliteHistory::open() {
  if (db_ != nullptr) {
    return;
  }
  // SQLite is not given its create flag, so the file must exist first, with its permissions
  // already narrowed.
  const bool created = history_files::create_private_file(file_);
  try {
    sqlite3* db = nullptr;
    const int code =
        sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    db_ = db;  // closed by close() even when opening failed
    check(db_, code);
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    // Reading the header finds a file that is not a database at once.
    exec(db_, "PRAGMA journal_mode=WAL");
    exec(db_, "PRAGMA synchronous=NORMAL");
    exec(db_, history_sql::SCHEMA);
    history_sql::add_missing_columns(db_);
  } catch (...) {
    // The handle is closed before the file is removed, and only a file made by this very call is a
    // candidate for removal.
    close();
    if (created) {
      history_files::remove_if_empty(file_);
    }
    throw;
  }
}

void SqliteHistory::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Returns true when the path is free and the caller may try again with a new file. The handle has
// to be closed first, or it would go on using the renamed file.
bool SqliteHistory::set_aside(const std::string& why) {
  close();
  const history_files::MovedAside moved = history_files::move_aside(file_);
  if (moved.aside.empty()) {
    // Said once: every later call would find the same file.
    if (!aside_failed_) {
      aside_failed_ = true;
      log_line("[History] History file " + file_.string() + " is unusable (" + why +
               ") and could not be moved aside: " + moved.error);
    }
    return false;
  }
  const std::string message = "History file was unusable (" + why + "); kept it as " +
                              moved.aside.filename().string() + " and started a new one";
  log_line("[History] " + message);
  if (notice_) {
    try {
      // Runs while mutex_ is held, so a slow notice holds up other history calls. An exception
      // from it must not undo the recovery.
      notice_(message);
    } catch (...) {
    }
  }
  return true;
}

// Carries out one change and says whether it touched a row. SQL errors leave as exceptions for
// write_waiting() to sort out.
bool SqliteHistory::apply(const Write& write) {
  const HistoryEntry& entry = write.entry;
  switch (write.kind) {
    case Write::Kind::Add: {
      Statement insert(db_,
                       "INSERT INTO dictations (started_at, duration, application, language,"
                       " raw_text, final_text, audio_path, outcome, reason, mode, engine)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
      // Both statements number the fields ?1 to ?11 in the same order, which lets them share
      // bind_fields(); a new column has to be added to both and to the binding.
      history_sql::bind_fields(insert, entry);
      insert.step();
      // A negative id is the temporary one from add(). The row's real id is remembered under it,
      // so a caller still holding the temporary id can change or delete the entry later.
      if (entry.id < 0) {
        stored_as_[entry.id] = sqlite3_last_insert_rowid(db_);
        while (stored_as_.size() > STORED_AS_KEPT) {
          stored_as_.erase(std::prev(stored_as_.end()));  // the oldest: nearest zero
        }
      }
      return true;
    }
    case Write::Kind::Update: {
      Statement change(db_,
                       "UPDATE dictations SET started_at = ?1, duration = ?2, application = ?3,"
                       " language = ?4, raw_text = ?5, final_text = ?6, audio_path = ?7,"
                       " outcome = ?8, reason = ?9, mode = ?10, engine = ?11 WHERE id = ?12");
      history_sql::bind_fields(change, entry);
      change.bind(12, entry.id);
      change.step();
      // No changed row means that no entry has this id.
      return sqlite3_changes(db_) > 0;
    }
    case Write::Kind::Remove: {
      Statement erase(db_, "DELETE FROM dictations WHERE id = ?1");
      erase.bind(1, entry.id);
      erase.step();
      return sqlite3_changes(db_) > 0;
    }
  }
  return false;
}

// Writes the queue oldest first until it is empty or the file stops accepting changes. The caller
// holds mutex_.
void SqliteHistory::write_waiting() {
  bool moved_aside = false;  // at most once per call: a fresh file is not damaged
  while (!waiting_.empty()) {
    try {
      open();
      last_changed_ = apply(waiting_.front());
      // Removed only after it was applied, so a change that fails for lack of a usable file stays
      // at the front and the order is kept.
      waiting_.pop_front();
    } catch (const SqlFailure& failure) {
      close();
      const FaultKind kind = fault_kind(failure.code);
      // After the move the same change is tried again on a new file. A second damage report in the
      // same call is treated as an outage instead of moving files in a loop.
      if (kind == FaultKind::Damaged && !moved_aside && set_aside(failure.message)) {
        moved_aside = true;
        continue;
      }
      if (kind != FaultKind::ThisCall) {
        begin_outage(failure.code, failure.message);
        return;
      }
      // Here the change itself is at fault, not the file. It is dropped, because it would
      // otherwise block everything queued behind it.
      log_line("[History] Could not store a change to the history: " + failure.message);
      last_changed_ = false;
      waiting_.pop_front();
    } catch (const std::exception& error) {
      log_line(std::string("[History] Could not store a change to the history: ") + error.what());
      last_changed_ = false;
      waiting_.pop_front();
    }
  }
  end_outage();
}

void SqliteHistory::begin_outage(int code, const std::string& why) {
  // Comes before the early return, so each failed attempt can start the retry thread if an earlier
  // one could not.
  keep_retrying();
  if (!outage_.empty()) {
    return;
  }
  // Doubles as the flag for an outage in progress: while it is set, further failures are not
  // announced again.
  outage_ = why;
  const std::string message = "The history file cannot be written (" + why +
                              "): dictations are kept in memory until it can";
  log_line("[History] " + message);
  // Another connection's lock passes by itself; a full disk or a read-only file needs the user.
  const int primary = code & 0xff;
  // The mask strips extended codes: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY,
  // so it is logged without a notice.
  if (notice_ && primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
    try {
      notice_(message);
    } catch (...) {
    }
  }
}

void SqliteHistory::end_outage() {
  if (outage_.empty()) {
    return;
  }
  outage_.clear();
  // A later failure to move the file aside is a new event and may be logged again.
  aside_failed_ = false;
  log_line(
      "[History] The history file can be written again: the dictations kept in memory are in it");
}

void SqliteHistory::keep_retrying() {
  if (retrying_ || stopping_) {
    return;
  }
  if (retry_.joinable()) {
    // Cannot hang although mutex_ is held: the thread clears retrying_ under the lock as its last
    // step, so seeing it false here means that the thread needs the lock no more. The retry thread
    // itself returns above, as retrying_ is true while it runs.
    retry_.join();  // a retry thread that has finished
  }
  try {
    retry_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopping_ && !waiting_.empty()) {
        // Gives up mutex_ while waiting, so other calls go on. An early wake-up does no harm
        // beyond an earlier attempt.
        wake_.wait_for(lock, options_.retry_period);
        if (!stopping_) {
          write_waiting();
        }
      }
      retrying_ = false;
    });
    // Set after the start without a race: the new thread first needs mutex_, which the caller
    // still holds.
    retrying_ = true;
  } catch (const std::system_error&) {  // no thread to spare: the next call tries again
  }
}

// Every change goes through the queue, even when the file works, so a new one cannot overtake
// those that wait.
bool SqliteHistory::submit(Write write) {
  // Makes room before adding: with a limit of 3 and 3 waiting, the oldest goes and the queue is
  // back at 3.
  if (waiting_.size() >= options_.max_waiting) {
    const Write& oldest = waiting_.front();
    log_line("[History] More than " + std::to_string(options_.max_waiting) +
             " changes wait for the history file; dropped the oldest" +
             (oldest.kind == Write::Kind::Remove ? std::string(" (a deletion)")
                                                 : ": " + describe(oldest.entry)));
    waiting_.pop_front();
  }
  waiting_.push_back(std::move(write));
  write_waiting();
  // A change that still waits counts as accepted. With an empty queue, this change was the last
  // one applied, so last_changed_ is its result.
  return !waiting_.empty() || last_changed_;
}

std::size_t SqliteHistory::waiting() {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::int64_t SqliteHistory::add(const HistoryEntry& entry) {
  const std::lock_guard lock(mutex_);
  Write write{Write::Kind::Add, entry};
  // Counting downwards keeps temporary ids apart from each other and from the positive row ids.
  const std::int64_t id = next_waiting_id_--;
  write.entry.id = id;
  submit(std::move(write));
  if (const auto stored = stored_as_.find(id); stored != stored_as_.end()) {
    return stored->second;
  }
  // Neither stored nor waiting means that the change was dropped, which the caller sees as 0.
  const bool still_waiting = std::any_of(waiting_.begin(), waiting_.end(),
                                         [id](const Write& w) { return w.entry.id == id; });
  return still_waiting ? id : 0;
}

bool SqliteHistory::update(const HistoryEntry& entry) {
  const std::lock_guard lock(mutex_);
  HistoryEntry changed = entry;
  if (entry.id < 0) {
    for (Write& write : waiting_) {
      if (write.kind == Write::Kind::Add && write.entry.id == entry.id) {
        // An entry not yet written is corrected in its place in the queue, so it is inserted with
        // the new content and needs no separate update.
        write.entry = entry;
        write_waiting();
        // The loop must end here: write_waiting() may have removed the very element that `write`
        // refers to.
        return true;
      }
    }
    const auto stored = stored_as_.find(entry.id);
    if (stored == stored_as_.end()) {
      return false;
    }
    changed.id = stored->second;
  }
  return submit(Write{Write::Kind::Update, std::move(changed)});
}

bool SqliteHistory::remove(std::int64_t id) {
  const std::lock_guard lock(mutex_);
  if (id < 0) {
    // An entry that has not reached the file only has to leave the queue.
    if (std::erase_if(waiting_, [id](const Write& w) {
          return w.kind == Write::Kind::Add && w.entry.id == id;
        }) > 0) {
      return true;
    }
    const auto stored = stored_as_.find(id);
    if (stored == stored_as_.end()) {
      return false;
    }
    id = stored->second;
  }
  Write write{Write::Kind::Remove, {}};
  write.entry.id = id;
  return submit(std::move(write));
}

// Runs `work` on the open file, at most twice: the second time on a new file after a damaged one
// was moved aside. Work that collects rows should therefore clear its results first.
bool SqliteHistory::read(const std::function<void(sqlite3*)>& work) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      open();
      work(db_);
      return true;
    } catch (const SqlFailure& failure) {
      close();
      if (attempt == 0 && fault_kind(failure.code) == FaultKind::Damaged &&
          set_aside(failure.message)) {
        continue;
      }
      log_line("[History] Could not read the history: " + failure.message);
      return false;
    } catch (const std::exception& error) {
      log_line(std::string("[History] Could not read the history: ") + error.what());
      return false;
    }
  }
  return false;
}

// Brings rows read from the file up to date with the updates and deletions still waiting, in queue
// order, so the latest change wins. Waiting additions have no row yet and are left to the callers.
void SqliteHistory::overlay(std::vector<HistoryEntry>& entries) const {
  for (const Write& write : waiting_) {
    if (write.kind == Write::Kind::Update) {
      for (HistoryEntry& entry : entries) {
        if (entry.id == write.entry.id) {
          entry = write.entry;
        }
      }
    } else if (write.kind == Write::Kind::Remove) {
      std::erase_if(entries, [&](const HistoryEntry& e) { return e.id == write.entry.id; });
    }
  }
}

std::vector<HistoryEntry> SqliteHistory::recent(std::size_t limit) {
  const std::lock_guard lock(mutex_);
  write_waiting();
  std::vector<HistoryEntry> entries;
  // Newest first (reverse iterators: clang 14's ranges reject the deque's reverse view).
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
    const Write& write = *it;
    if (write.kind == Write::Kind::Add && entries.size() < limit) {
      entries.push_back(write.entry);
    }
  }
  std::vector<HistoryEntry> stored;
  read([&](sqlite3* db) {
    stored.clear();
    Statement select(db, (std::string("SELECT ") + history_sql::COLUMNS +
                          " FROM dictations ORDER BY id DESC LIMIT ?1")
                             .c_str());
    // Each waiting deletion can take away one row. With a limit of 10 and 2 changes waiting, 12
    // rows are read, so 10 remain even if both are deletions.
    select.bind(1, static_cast<std::int64_t>(limit + waiting_.size()));
    while (select.step()) {
      stored.push_back(history_sql::read_entry(select));
    }
  });
  // If the read failed, the entries waiting in memory are still returned.
  overlay(stored);
  for (HistoryEntry& entry : stored) {
    if (entries.size() >= limit) {
      break;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<HistoryEntry> SqliteHistory::last_retryable() {
  const std::lock_guard lock(mutex_);
  write_waiting();
  // Waiting additions are newer than the stored rows, so they are searched first, from the back of
  // the queue.
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
    const Write& write = *it;
    if (write.kind == Write::Kind::Add && write.entry.retryable()) {
      return write.entry;
    }
  }
  std::vector<HistoryEntry> found;
  read([&](sqlite3* db) {
    found.clear();
    // Each waiting change can make one of them no longer retryable.
    Statement select(db, (std::string("SELECT ") + history_sql::COLUMNS +
                          " FROM dictations WHERE outcome IN ('failed', 'recovered')"
                          " AND audio_path <> '' ORDER BY id DESC LIMIT ?1")
                             .c_str());
    // With 3 changes waiting, 4 rows are read: even if each change rules one out, one is left.
    select.bind(1, static_cast<std::int64_t>(waiting_.size() + 1));
    while (select.step()) {
      found.push_back(history_sql::read_entry(select));
    }
  });
  overlay(found);
  for (const HistoryEntry& entry : found) {
    // Tested again because a waiting update may have changed the outcome since the row was
    // written.
    if (entry.retryable()) {
      return entry;
    }
  }
  return std::nullopt;
}

AudioToKeep SqliteHistory::audio_to_keep() {
  const std::lock_guard lock(mutex_);
  write_waiting();
  AudioToKeep keep;
  keep.complete = read([&](sqlite3* db) { history_sql::read_audio(db, keep); });
  for (const Write& write : waiting_) {
    // A waiting update adds its path to those from the file, so both the old and the new recording
    // are kept for now.
    if (write.kind != Write::Kind::Remove && !write.entry.audio_path.empty()) {
      keep.named.push_back(write.entry.audio_path);
      if (write.entry.retryable()) {
        keep.needed.push_back(write.entry.audio_path);
      }
    }
  }
  // Comes after the read, which may itself move a damaged file aside; the recordings named in that
  // file are then included as well.
  history_files::add_set_aside_audio(file_, keep);
  return keep;
}

}  // namespace tovira
