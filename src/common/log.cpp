#include "common/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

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

void write_line(const std::string& line) {
  const std::lock_guard lock(log_mutex());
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
  write_line(text::escape_controls(line));
}

void log_text(std::string_view lines) {
  std::string escaped;
  for (std::size_t start = 0; start <= lines.size();) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    if (start != 0) escaped.push_back('\n');
    escaped += text::escape_controls(lines.substr(start, end - start));
    start = end + 1;
  }
  write_line(escaped);
}

void set_log_sink(LogSink sink) {
  const std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

}  // namespace tovira
