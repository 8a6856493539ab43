/*
 * Looks after the history database as a file on disk, around the times when SQLite has it open. It
 * gives the file owner-only access before it is opened, deletes it again if it stayed empty, and
 * renames a damaged one together with its companions. The renamed files are found again later by
 * the same name pattern, so that the recordings they mention are still counted. That pattern is
 * the only link between the two steps; no state is kept in memory.
 */
#include "history/history_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "history/sqlite_statement.h"

namespace tovira::history_files {

namespace {

namespace fs = std::filesystem;

constexpr const char* SET_ASIDE = ".set-aside-";
constexpr int READ_BUSY_TIMEOUT_MS = 250;

std::string time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

fs::path with_suffix(fs::path path, const std::string& suffix) {
  path += suffix;
  return path;
}

}  // namespace

bool create_private_file(const fs::path& file) {
  std::error_code ec;
  if (fs::create_directories(file.parent_path(), ec)) {
    fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
  }
  // Noted before the open, because O_CREAT does not tell whether the file was there.
  const bool existed = fs::exists(file, ec);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (existed) {
      return false;  // one that cannot be written is still read
    }
    // A full disk keeps its own code, so callers can treat it like the same failure from SQLite.
    throw history_sql::SqlFailure{
        error == ENOSPC ? SQLITE_FULL : SQLITE_CANTOPEN,
        "cannot create " + file.string() + ": " + std::generic_category().message(error)};
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return !existed;
}

void remove_if_empty(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec) && fs::file_size(file, ec) == 0 && !ec) {
    fs::remove(file, ec);
    fs::remove(with_suffix(file, "-wal"), ec);
    fs::remove(with_suffix(file, "-shm"), ec);
  }
}

MovedAside move_aside(const fs::path& file) {
  const std::string stamp = time_stamp();
  fs::path aside = with_suffix(file, SET_ASIDE + stamp);
  // A second file moved aside within the same second gets "-2", since a rename would replace the
  // first.
  for (int n = 2; fs::exists(aside); ++n) {
    aside = with_suffix(file, SET_ASIDE + stamp + "-" + std::to_string(n));
  }
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) {
    return {{}, ec.message()};
  }
  // SQLite finds the companions by the database's name, so they must follow it; a left-over -wal
  // would end up beside the new database.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    if (fs::exists(with_suffix(file, suffix), ignored)) {
      fs::rename(with_suffix(file, suffix), with_suffix(aside, suffix), ignored);
    }
  }
  return {aside, {}};
}

void add_set_aside_audio(const fs::path& file, AudioToKeep& keep) {
  const std::string prefix = file.filename().string() + SET_ASIDE;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = item.path().filename().string();
    // The companions are skipped because SQLite reads them through their database.
    if (!name.starts_with(prefix) || name.ends_with("-wal") || name.ends_with("-shm")) {
      continue;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(item.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, READ_BUSY_TIMEOUT_MS);
      try {
        history_sql::read_audio(db, keep);  // what a damaged file still gives counts
      } catch (const history_sql::SqlFailure&) {
      }
    }
    // Also needed after a failed open, which can still hand back a handle; closing null does
    // nothing.
    sqlite3_close_v2(db);
  }
}

}  // namespace tovira::history_files
