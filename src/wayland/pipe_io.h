#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovira::wayland {

// Hands text to the programs that paste it, each through the pipe they gave, on a thread of its
// own: a slow reader never holds up the caller, and one that stops reading for `stall_seconds`
// is dropped. A reader that goes away costs a closed pipe, not the process (SIGPIPE).
class PipeWriter {
 public:
  explicit PipeWriter(double stall_seconds);
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  // Closes the pipes not written yet.
  ~PipeWriter();

  // Takes `fd` over: writes all of `text` to it, then closes it.
  void send(int fd, std::shared_ptr<const std::string> text);
  // How many pipes are still being written (for tests).
  [[nodiscard]] size_t pending() const;

 private:
  struct Job;
  void run();

  double stall_seconds_;
  int wake_fd_;
  mutable std::mutex mutex_;
  std::vector<Job> incoming_;
  size_t pending_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

struct PipeText {
  std::optional<std::string> text;  // all of it, once the far end closed
  std::optional<std::string> error;
  bool over_limit = false;  // the far end had more than the limit: no text
};

// Reads `fd` until the far end closes it, for at most `seconds` and `limit` bytes; closes `fd`.
PipeText read_pipe(int fd, double seconds, size_t limit = SIZE_MAX);

}  // namespace tovira::wayland
