#pragma once

// The thin layer over SQLite's C interface the history uses: failures as exceptions carrying
// their result code, and prepared statements finalized on every path.

#include <cstdint>
#include <string>

#include "history/history.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovira::history_sql {

// A failed SQLite call, with its result code.
struct SqlFailure {
  int code;
  std::string message;
};

// What a failure says about the file.
enum class FaultKind {
  Damaged,      // corrupt or not a database: only setting it aside helps
  Unavailable,  // busy, locked, full, read-only, I/O: the same file may answer later
  ThisCall,     // the statement itself failed; the file is fine
};
FaultKind fault_kind(int code);

// Throws SqlFailure unless `code` is SQLITE_OK, SQLITE_ROW or SQLITE_DONE.
void check(sqlite3* db, int code);
void exec(sqlite3* db, const char* sql);

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const std::string& value);
  void bind(int index, double value);
  void bind(int index, std::int64_t value);
  // True while there is a row.
  bool step();
  [[nodiscard]] std::string text(int column) const;
  [[nodiscard]] double real(int column) const;
  [[nodiscard]] std::int64_t integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

extern const char* const SCHEMA;
// The columns read_entry() expects, in its order.
extern const char* const COLUMNS;

// Binds the entry's fields to ?1..?11 in COLUMNS order after id.
void bind_fields(Statement& statement, const HistoryEntry& entry);
// A history written before modes or engines were kept gains their columns, empty for its old
// entries; an older program still reads and adds to the file (it names its columns).
void add_missing_columns(sqlite3* db);
HistoryEntry read_entry(const Statement& statement);

// The entries' audio: every path named, and those still needed (failed or recovered).
// Rows read before a failure count; the failure is thrown after them.
void read_audio(sqlite3* db, AudioToKeep& into);

}  // namespace tovira::history_sql
