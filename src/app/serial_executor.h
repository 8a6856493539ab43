#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tovira {

// Runs posted tasks one at a time, in the order they were posted, on one worker thread of its
// own. The hotkey's press and release handlers go through it, so a release can never overtake
// the press of the same hold (and be ignored), however long the press handler takes.
class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();  // finishes the running task, drops the queued ones, joins
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tovira
