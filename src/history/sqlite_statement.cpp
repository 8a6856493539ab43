/*
 * Turns SQLite's result codes into exceptions and moves history entries in and out of the
 * dictations table. Preparing, binding, stepping and exec() pass their code through check(), which
 * throws SqlFailure; fault_kind() sorts such a code by what it says about the file. COLUMNS,
 * bind_fields() and read_entry() depend on one column order, so a new column has to be added to
 * all three. SCHEMA has to run before add_missing_columns(), which alters the table it creates.
 */
#include "history/sqlite_statement.h"

#include <sqlite3.h>

namespace tovira::history_sql {

// IF NOT EXISTS leaves an older table as it is, so a column added here also needs a step in
// add_missing_columns().
const char* const SCHEMA =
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
    " mode TEXT NOT NULL DEFAULT '',"
    " engine TEXT NOT NULL DEFAULT '')";

const char* const COLUMNS =
    "id, started_at, duration, application, language, raw_text, final_text, audio_path, outcome,"
    " reason, mode, engine";

FaultKind fault_kind(int code) {
  // Extended result codes keep the primary code in their low byte: SQLITE_IOERR_READ is 266
  // (0x10A), and masking gives 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return FaultKind::Damaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
      return FaultKind::Unavailable;
    default:
      return FaultKind::ThisCall;
  }
}

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) {
    // sqlite3_errmsg() describes the connection's latest failure, so it is read before anything
    // else uses the connection.
    throw SqlFailure{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
  }
}

void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  // When this throws, the destructor does not run; nothing leaks, because SQLite leaves the
  // statement null on an error.
  check(db, sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr));
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

void Statement::bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the outcome name in
  // bind_fields() may be gone before step().
  check(db_, sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                               SQLITE_TRANSIENT));
}

void Statement::bind(int index, double value) {
  check(db_, sqlite3_bind_double(statement_, index, value));
}

void Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(statement_, index, value));
}

bool Statement::step() {
  const int code = sqlite3_step(statement_);
  check(db_, code);
  return code == SQLITE_ROW;
}

std::string Statement::text(int column) const {
  // The text is fetched before its byte count, since the fetch may convert the value. A NULL
  // column reads as an empty string.
  const auto* bytes = sqlite3_column_text(statement_, column);
  return bytes == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(bytes),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

double Statement::real(int column) const {
  return sqlite3_column_double(statement_, column);
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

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
  statement.bind(11, entry.engine);
}

void add_missing_columns(sqlite3* db) {
  bool has_mode = false;
  bool has_engine = false;
  {
    Statement columns(db, "PRAGMA table_info(dictations)");
    while (columns.step()) {
      // Column 1 of a table_info row is the column's name.
      has_mode = has_mode || columns.text(1) == "mode";
      has_engine = has_engine || columns.text(1) == "engine";
    }
  }
  if (!has_mode) {
    // SQLite adds a NOT NULL column only with a default that is not NULL; the rows already there
    // take it.
    exec(db, "ALTER TABLE dictations ADD COLUMN mode TEXT NOT NULL DEFAULT ''");
  }
  if (!has_engine) {
    exec(db, "ALTER TABLE dictations ADD COLUMN engine TEXT NOT NULL DEFAULT ''");
  }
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
  // An unknown outcome name reads as failed, in line with read_audio(), which keeps such an
  // entry's audio.
  entry.outcome = outcome_from_name(statement.text(8)).value_or(DictationOutcome::failed);
  entry.reason = statement.text(9);
  entry.mode = statement.text(10);
  entry.engine = statement.text(11);
  return entry;
}

void read_audio(sqlite3* db, AudioToKeep& into) {
  Statement select(db, "SELECT audio_path, outcome FROM dictations WHERE audio_path <> ''");
  while (select.step()) {
    std::string path = select.text(0);
    const std::string outcome = select.text(1);
    // An outcome this version does not know is kept as if failed.
    if (outcome != "pasted" && outcome != "clipboard" && outcome != "nothing_heard") {
      // Copied here because the path is moved into `named` below.
      into.needed.push_back(path);
    }
    into.named.push_back(std::move(path));
  }
}

}  // namespace tovira::history_sql
