// The history's SQLite file.
#include "history/sqlite_history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace tovira {

namespace {

namespace fs = std::filesystem;

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS dictations ("
    " id INTEGER PRIMARY KEY,"
    " started_at REAL NOT NULL,"
    " duration REAL NOT NULL,"
    " application TEXT NOT NULL,"
    " language TEXT NOT NULL,"
    " raw_text TEXT NOT NULL,"
    " final_text TEXT NOT NULL,"
    " audio_path TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " mode TEXT NOT NULL DEFAULT '')";

constexpr const char* COLUMNS =
    "id, started_at, duration, application, language, raw_text, final_text, audio_path, outcome,"
    " reason, mode";

// A failed SQLite call, with its result code.
struct SqlFailure {
  int code;
  std::string message;
};

// Whether the file itself is at fault (damaged, not a database, held by another connection)
// rather than this one call.
bool file_at_fault(int code) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) {
    throw SqlFailure{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
  }
}

void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    check(db, sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr));
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const std::string& value) {
    check(db_, sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                                 SQLITE_TRANSIENT));
  }
  void bind(int index, double value) { check(db_, sqlite3_bind_double(statement_, index, value)); }
  void bind(int index, std::int64_t value) {
    check(db_, sqlite3_bind_int64(statement_, index, value));
  }
  // True while there is a row.
  bool step() {
    const int code = sqlite3_step(statement_);
    check(db_, code);
    return code == SQLITE_ROW;
  }
  [[nodiscard]] std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(bytes),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  [[nodiscard]] double real(int column) const { return sqlite3_column_double(statement_, column); }
  [[nodiscard]] std::int64_t integer(int column) const {
    return sqlite3_column_int64(statement_, column);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Binds the entry's fields to ?1..?10 in COLUMNS order after id.
void bind_fields(Statement& statement, const HistoryEntry& entry) {
  statement.bind(1, entry.started_at);
  statement.bind(2, entry.duration);
  statement.bind(3, entry.application);
  statement.bind(4, entry.language);
  statement.bind(5, entry.raw_text);
  statement.bind(6, entry.final_text);
  statement.bind(7, entry.audio_path);
  statement.bind(8, std::string(outcome_name(entry.outcome)));
  statement.bind(9, entry.reason);
  statement.bind(10, entry.mode);
}

HistoryEntry read_entry(const Statement& statement) {
  HistoryEntry entry;
  entry.id = statement.integer(0);
  entry.started_at = statement.real(1);
  entry.duration = statement.real(2);
  entry.application = statement.text(3);
  entry.language = statement.text(4);
  entry.raw_text = statement.text(5);
  entry.final_text = statement.text(6);
  entry.audio_path = statement.text(7);
  entry.outcome = outcome_from_name(statement.text(8)).value_or(DictationOutcome::failed);
  entry.reason = statement.text(9);
  entry.mode = statement.text(10);
  return entry;
}

// A history written before modes existed gains their column, empty for its old entries.
void add_mode_column(sqlite3* db) {
  {
    Statement columns(db, "PRAGMA table_info(dictations)");
    while (columns.step()) {
      if (columns.text(1) == "mode") {
        return;
      }
    }
  }
  exec(db, "ALTER TABLE dictations ADD COLUMN mode TEXT NOT NULL DEFAULT ''");
}

std::string time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

// Creates the file readable by its owner only, and narrows one that already exists.
void create_private_file(const fs::path& file) {
  std::error_code ec;
  if (fs::create_directories(file.parent_path(), ec)) {
    fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw SqlFailure{SQLITE_CANTOPEN, "cannot create " + file.string()};
  }
  ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

SqliteHistory::SqliteHistory(fs::path file, Notice notice)
    : file_(std::move(file)), notice_(std::move(notice)) {}

SqliteHistory::~SqliteHistory() {
  close();
}

void SqliteHistory::open() {
  if (db_ != nullptr) {
    return;
  }
  create_private_file(file_);
  sqlite3* db = nullptr;
  const int code =
      sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  db_ = db;  // closed by close() even when opening failed
  check(db_, code);
  sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
  // Reading the header finds a file that is not a database at once.
  exec(db_, "PRAGMA journal_mode=WAL");
  exec(db_, "PRAGMA synchronous=NORMAL");
  exec(db_, SCHEMA);
  add_mode_column(db_);
}

void SqliteHistory::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void SqliteHistory::set_aside(const std::string& why) {
  close();
  const std::string stamp = time_stamp();
  fs::path aside = file_;
  aside += ".set-aside-" + stamp;
  for (int n = 2; fs::exists(aside); ++n) {
    aside = file_;
    aside += ".set-aside-" + stamp + "-" + std::to_string(n);
  }
  std::error_code ec;
  fs::rename(file_, aside, ec);
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = file_;
    companion += suffix;
    fs::path companion_aside = aside;
    companion_aside += suffix;
    std::error_code ignored;
    if (fs::exists(companion, ignored)) {
      fs::rename(companion, companion_aside, ignored);
    }
  }
  const std::string message = ec ? "History file " + file_.string() + " is unusable (" + why +
                                       ") and could not be moved aside: " + ec.message()
                                 : "History file was unusable (" + why + "); kept it as " +
                                       aside.filename().string() + " and started a new one";
  log_line("[History] " + message);
  if (notice_) {
    try {
      notice_(message);
    } catch (...) {
    }
  }
}

bool SqliteHistory::run(const char* what, const std::function<void(sqlite3*)>& work) {
  const std::lock_guard lock(mutex_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      open();
      work(db_);
      return true;
    } catch (const SqlFailure& failure) {
      if (attempt == 0 && file_at_fault(failure.code)) {
        set_aside(failure.message);
        continue;
      }
      log_line(std::string("[History] Could not ") + what + ": " + failure.message);
      close();
      return false;
    } catch (const std::exception& error) {
      log_line(std::string("[History] Could not ") + what + ": " + error.what());
      return false;
    }
  }
  return false;
}

std::int64_t SqliteHistory::add(const HistoryEntry& entry) {
  std::int64_t id = 0;
  run("store a dictation", [&](sqlite3* db) {
    Statement insert(db,
                     "INSERT INTO dictations (started_at, duration, application, language,"
                     " raw_text, final_text, audio_path, outcome, reason, mode)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    bind_fields(insert, entry);
    insert.step();
    id = sqlite3_last_insert_rowid(db);
  });
  return id;
}

bool SqliteHistory::update(const HistoryEntry& entry) {
  bool found = false;
  const bool ran = run("update a dictation", [&](sqlite3* db) {
    Statement change(db,
                     "UPDATE dictations SET started_at = ?1, duration = ?2, application = ?3,"
                     " language = ?4, raw_text = ?5, final_text = ?6, audio_path = ?7,"
                     " outcome = ?8, reason = ?9, mode = ?10 WHERE id = ?11");
    bind_fields(change, entry);
    change.bind(11, entry.id);
    change.step();
    found = sqlite3_changes(db) > 0;
  });
  return ran && found;
}

bool SqliteHistory::remove(std::int64_t id) {
  bool found = false;
  const bool ran = run("delete a dictation", [&](sqlite3* db) {
    Statement erase(db, "DELETE FROM dictations WHERE id = ?1");
    erase.bind(1, id);
    erase.step();
    found = sqlite3_changes(db) > 0;
  });
  return ran && found;
}

std::vector<HistoryEntry> SqliteHistory::recent(std::size_t limit) {
  std::vector<HistoryEntry> entries;
  run("read the history", [&](sqlite3* db) {
    entries.clear();
    Statement select(
        db,
        (std::string("SELECT ") + COLUMNS + " FROM dictations ORDER BY id DESC LIMIT ?1").c_str());
    select.bind(1, static_cast<std::int64_t>(limit));
    while (select.step()) {
      entries.push_back(read_entry(select));
    }
  });
  return entries;
}

std::optional<HistoryEntry> SqliteHistory::last_retryable() {
  std::optional<HistoryEntry> found;
  run("read the history", [&](sqlite3* db) {
    Statement select(db, (std::string("SELECT ") + COLUMNS +
                          " FROM dictations WHERE outcome IN ('failed', 'recovered')"
                          " AND audio_path <> '' ORDER BY id DESC LIMIT 1")
                             .c_str());
    found.reset();
    if (select.step()) {
      found = read_entry(select);
    }
  });
  return found;
}

std::vector<std::string> SqliteHistory::audio_to_keep() {
  std::vector<std::string> paths;
  run("read the history", [&](sqlite3* db) {
    paths.clear();
    Statement select(db,
                     "SELECT audio_path FROM dictations WHERE outcome IN ('failed', 'recovered')"
                     " AND audio_path <> ''");
    while (select.step()) {
      paths.push_back(select.text(0));
    }
  });
  return paths;
}

}  // namespace tovira
