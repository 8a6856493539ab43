/*
 * Splits a range of work between the calling thread and long-lived workers, and returns when all
 * parts are done. run publishes a job under mutex_ and raises generation_, which the workers
 * watch; each derives its part from its own number, and the last to finish wakes the caller. The
 * pool starts without workers, so everything runs on the caller until set_thread_count sizes it. A
 * body must not start another parallel run: run_mutex_ is held throughout and is not recursive.
 */
#include "whisper/ops/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "whisper/ops/blas.h"

namespace tovira::whisper::ops {

namespace {

constexpr auto SPIN = std::chrono::microseconds(100);

class WorkerPool {
 public:
  // The workers must be joined here, since destroying a std::thread that is still joinable ends
  // the process.
  ~WorkerPool() { resize(0); }

  void resize(int workers) {
    const std::lock_guard run_lock(run_mutex_);
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) {
      t.join();
    }
    threads_.clear();
    stopping_ = false;
    for (int i = 0; i < workers; ++i) {
      // g is read here, while run_mutex_ keeps new jobs out. A worker that read generation_ only
      // once it was running could mistake a job just published for an old one, and run would wait
      // for it forever.
      threads_.emplace_back([this, i, g = generation_.load()] { work(i + 1, g); });
    }
  }

  [[nodiscard]] int workers() const { return static_cast<int>(threads_.size()); }

  void run(int count, int min_part, PartFunction call, void* body) {
    const std::lock_guard run_lock(run_mutex_);
    const int parts = std::clamp(count / std::max(1, min_part), 1, workers() + 1);
    if (parts == 1) {
      call(body, 0, count);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      call_ = call;
      body_ = body;
      count_ = count;
      parts_ = parts;
      pending_ = parts - 1;
      error_ = nullptr;
      ++generation_;
    }
    start_.notify_all();
    std::exception_ptr own_error;
    try {
      call(body, 0, part_end(0));
    } catch (...) {
      // Held back until the workers finish, because they may still be using body, which
      // parallel_for passes by address from the caller's frame.
      own_error = std::current_exception();
    }
    spin_until([this] { return pending_ == 0; });
    // The lock is taken even when the spin already saw 0: the wait then returns at once, and
    // error_ is read under the mutex it is written under.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    body_ = nullptr;
    if (own_error) {
      std::rethrow_exception(own_error);
    }
    if (error_) {
      std::rethrow_exception(error_);
    }
  }

 private:
  // A decoder step issues a dozen small parallel products in a row: a thread that blocked at
  // once would sleep through most of the step waiting to be woken. It checks for a while first.
  template <typename Ready>
  static void spin_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + SPIN;
    while (!ready() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }

  // Neighbouring parts share a boundary, so no item is lost or done twice: 100 items in 3 parts
  // end at 33, 66 and 100. The product is taken in 64 bits so that it cannot overflow an int.
  [[nodiscard]] int part_end(int part) const {
    return static_cast<int>(static_cast<long long>(count_) * (part + 1) / parts_);
  }

  void work(int part, unsigned long long seen) {
    std::unique_lock lock(mutex_);
    for (;;) {
      lock.unlock();
      spin_until([&] { return stopping_ || generation_ != seen; });
      lock.lock();
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) {
        return;
      }
      seen = generation_;
      // A small job has fewer parts than there are threads. The workers left over go back to
      // waiting without touching pending_, which counts only those taking part.
      if (part >= parts_) {
        continue;
      }
      auto* const call = call_;
      void* const body = body_;
      const int begin = part_end(part - 1);
      const int end = part_end(part);
      lock.unlock();
      std::exception_ptr error;
      try {
        call(body, begin, end);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error && !error_) {
        error_ = error;
      }
      if (--pending_ == 0) {
        done_.notify_one();
      }
    }
  }

  std::mutex run_mutex_;  // one run (or resize) at a time
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  PartFunction call_ = nullptr;
  void* body_ = nullptr;
  int count_ = 0;
  int parts_ = 1;
  // Written under mutex_ (for the condition variables), read without it while spinning.
  std::atomic<int> pending_ = 0;
  std::atomic<unsigned long long> generation_ = 0;
  std::atomic<bool> stopping_ = false;
  std::exception_ptr error_;
};

WorkerPool& pool() {
  static WorkerPool instance;
  return instance;
}

std::atomic<bool> thread_count_set{false};

}  // namespace

void set_thread_count(int threads) {
  thread_count_set = true;
  // Values below 1 count as 1, which leaves no workers; 4 gives three, the caller being the fourth
  // thread.
  threads = std::max(1, threads);
  set_blas_threads(1);
  pool().resize(threads - 1);
}

int thread_count() {
  return pool().workers() + 1;
}

void ensure_thread_count() {
  if (!thread_count_set) {
    set_thread_count(default_thread_count());
  }
}

void parallel_for_parts(int count, int min_part, PartFunction call, void* body) {
  if (count <= 0) {
    return;
  }
  pool().run(count, min_part, call, body);
}

}  // namespace tovira::whisper::ops
