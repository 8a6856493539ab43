#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <string>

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

}  // namespace

void log_line(std::string_view line) {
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

void set_log_sink(LogSink sink) {
  const std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

}  // namespace tovira
