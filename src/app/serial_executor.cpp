/*
 * Posted tasks pass through a mutex-guarded queue to one worker thread, which sleeps until a task
 * or the destructor's stop flag wakes it.
 */
#include "app/serial_executor.h"

#include <exception>
#include <string>

#include "common/log.h"

namespace tovira {

// The worker may lock the mutex at once, which works because worker_ is declared last and the
// other members already exist.
SerialExecutor::SerialExecutor() : worker_([this] { run(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

void SerialExecutor::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialExecutor::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A failing task must not end the worker: the next hold still needs it.
    try {
      // Runs with the mutex released, so a task may itself call post.
      task();
    } catch (const std::exception& error) {
      log_line(std::string("Error in hotkey handler: ") + error.what());
    } catch (...) {
      log_line("Error in hotkey handler: unknown error");
    }
  }
}

}  // namespace tovira
