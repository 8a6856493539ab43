/*
 * Turns each message into escaped, length-bounded text and writes it under a single mutex, first
 * to the log file if one is open, then to the installed sink or, without one, to standard output.
 * The same mutex guards the sink and the file's descriptor and running size. An append that would
 * pass the size limit first shifts the numbered files up by one and opens a fresh file.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/paths.h"
#include "common/text.h"

namespace tovira {
namespace {

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& log_sink() {
  static LogSink sink;
  return sink;
}

struct LogFile {
  std::filesystem::path path;
  std::size_t max_bytes = 0;
  int keep = 0;
  int fd = -1;
  std::size_t size = 0;
};

LogFile& log_file() {
  static LogFile file;
  return file;
}

bool open_log_file(LogFile& file) {
  file.fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file.fd < 0) {
    return false;
  }
  ::fchmod(file.fd, S_IRUSR | S_IWUSR);  // an older file keeps no wider permissions
  struct stat info {};
  // O_APPEND continues a file left by an earlier run, so the bytes already in it must count
  // towards the limit.
  file.size = ::fstat(file.fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return true;
}

std::filesystem::path numbered(const std::filesystem::path& path, int number) {
  return path.string() + "." + std::to_string(number);
}

bool continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// At most MAX_LOG_LINE_BYTES: the head and the tail, cut between characters, with the length.
std::string bounded(std::string line) {
  if (line.size() <= MAX_LOG_LINE_BYTES) {
    return line;
  }
  // A line of 10000 bytes gets a 51-byte marker, which leaves room for 4045: the head takes 2022
  // bytes, the tail starts at 7977 and takes 2023, 4096 in all.
  const std::string marker =
      " \u2026 [" + std::to_string(line.size()) + " bytes in all; the middle left out] \u2026 ";
  const std::size_t room = MAX_LOG_LINE_BYTES - marker.size();
  std::size_t head = room / 2;
  // line[head] is the first byte dropped; while it continues a character, the cut moves back to
  // that character's start. The tail's cut moves forward instead, so both adjustments only shorten
  // the result.
  while (head > 0 && continuation_byte(line[head])) {
    --head;
  }
  std::size_t tail = line.size() - (room - room / 2);
  while (tail < line.size() && continuation_byte(line[tail])) {
    ++tail;
  }
  return line.substr(0, head) + marker + line.substr(tail);
}

// Under the log's lock.
void append_to_file(const std::string& whole) {
  LogFile& file = log_file();
  if (file.fd < 0) {
    return;
  }
  if (file.size > 0 && file.size + whole.size() > file.max_bytes) {
    ::close(file.fd);
    file.fd = -1;
    std::error_code ec;
    // Highest number first, so that no rename overwrites a file still to be moved: with keep 3,
    // path.1 becomes path.2, then path becomes path.1. A numbered file that does not exist yet
    // only sets ec, which is ignored.
    for (int n = file.keep - 1; n >= 1; --n) {
      const auto from = n == 1 ? file.path : numbered(file.path, n - 1);
      std::filesystem::rename(from, numbered(file.path, n), ec);
    }
    if (file.keep <= 1) {
      std::filesystem::remove(file.path, ec);
    }
    if (!open_log_file(file)) {
      return;
    }
  }
  const ssize_t written = ::write(file.fd, whole.data(), whole.size());
  if (written > 0) {
    file.size += static_cast<std::size_t>(written);
  }
}

void write_line(const std::string& line) {
  const std::lock_guard lock(log_mutex());
  append_to_file(line + "\n");
  // The sink runs with the lock held, so it must not log or call set_log_sink itself: the mutex is
  // not recursive.
  if (log_sink()) {
    log_sink()(line);
    return;
  }
  std::string whole(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void log_line(std::string_view line) {
  write_line(bounded(text::escape_controls(line)));
}

void log_text(std::string_view lines) {
  std::string escaped;
  // The <= makes an empty text give one empty line and keeps a trailing line break.
  for (std::size_t start = 0; start <= lines.size();) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    if (start != 0) {
      escaped.push_back('\n');
    }
    escaped += bounded(text::escape_controls(lines.substr(start, end - start)));
    start = end + 1;
  }
  write_line(escaped);
}

bool enable_log_file(const std::filesystem::path& path, std::size_t max_bytes, int keep) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  const std::lock_guard lock(log_mutex());
  LogFile& file = log_file();
  if (file.fd >= 0) {
    ::close(file.fd);
  }
  file = LogFile{path, max_bytes, keep, -1, 0};
  if (open_log_file(file)) {
    return true;
  }
  file = LogFile{};
  return false;
}

std::string log_file_path() {
  const std::lock_guard lock(log_mutex());
  return log_file().fd >= 0 ? log_file().path.string() : std::string();
}

std::filesystem::path default_log_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::filesystem::path base = state != nullptr && *state == '/'
                                         ? std::filesystem::path(state)
                                         : home_dir() / ".local/state";
  return base / "Tovira" / "tovira.log";
}

void set_log_sink(LogSink sink) {
  const std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

}  // namespace tovira
