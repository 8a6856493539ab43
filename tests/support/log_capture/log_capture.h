/*
 * Gathers log lines in memory for tests: the constructor installs a sink that appends to lines_,
 * and the readers return copies or filtered copies of it, all under one mutex.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace tovira {

// Every line the log gets while it lives; lines come from any thread.
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps a pointer to this object, so the object must stay where it is, and the
    // destructor replaces the sink before lines_ goes away.
    set_log_sink([this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  // The lines, one a line, for a failure's message.
  std::string text() {
    std::string joined;
    for (const std::string& line : lines()) {
      joined += line + "\n";
    }
    return joined;
  }

  std::vector<std::string> containing(std::string_view part) {
    return matching(
        [part](const std::string& line) { return line.find(part) != std::string::npos; });
  }

  std::vector<std::string> starting(std::string_view start) {
    return matching([start](const std::string& line) { return line.starts_with(start); });
  }

  bool has_line_starting(std::string_view start) { return !starting(start).empty(); }

 private:
  template <typename Predicate>
  std::vector<std::string> matching(Predicate predicate) {
    // The mutex is not recursive, so the public methods that come here must not hold it already.
    const std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    std::ranges::copy_if(lines_, std::back_inserter(found), predicate);
    return found;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tovira
