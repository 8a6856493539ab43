/*
 * Moves text through pipes without letting a slow peer block the program for good. For sending,
 * callers queue a descriptor with shared text, and one thread serves the queued pipes with
 * non-blocking writes, sleeping in poll until a pipe has room, a job stalls or an eventfd
 * announces new work. Reading runs on the caller's own thread and ends at end of file, at the size
 * limit, on an error or when waiting runs out. Both sides take over the descriptor they are given
 * and close it.
 */
#include "wayland/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "wayland/connection.h"

namespace tovira::wayland {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t CHUNK = size_t{64} * 1024;

Clock::duration as_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Rounds up, so 0.4 ms left becomes 1 rather than a 0 that would make the poll loop spin; a
// deadline already past gives 0.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

void make_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

// The result can be ignored: a write refused because the counter is full still leaves the eventfd
// readable.
void wake(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

}  // namespace

struct PipeWriter::Job {
  int fd;
  std::shared_ptr<const std::string> text;
  size_t written;
  Clock::time_point last_progress;
};

PipeWriter::PipeWriter(double stall_seconds)
    : stall_seconds_(stall_seconds), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

// The thread closes the jobs it has taken, unfinished ones included. Once it is joined, incoming_
// needs no lock, and the eventfd goes last because the thread polls it until then.
PipeWriter::~PipeWriter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake(wake_fd_);
  thread_.join();
  for (const Job& job : incoming_) {
    close(job.fd);
  }
  close(wake_fd_);
}

void PipeWriter::send(int fd, std::shared_ptr<const std::string> text) {
  make_non_blocking(fd);
  {
    const std::lock_guard lock(mutex_);
    // The stall clock starts now, so a reader that never reads is dropped too. The job is queued
    // before the wake, so the woken thread is sure to find it.
    incoming_.push_back(Job{fd, std::move(text), 0, Clock::now()});
    ++pending_;
  }
  wake(wake_fd_);
}

size_t PipeWriter::pending() const {
  const std::lock_guard lock(mutex_);
  return pending_;
}

void PipeWriter::run() {
  // A reader that closes its end early raises SIGPIPE on this thread: held back here and taken
  // off again, it leaves only the EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const auto stall = as_duration(stall_seconds_);

  // Writes what the pipe takes now; true when the job is over (all written, or failed).
  const auto advance = [&](Job& job) {
    // Goes on until the pipe is full: 150,000 bytes leave as 65,536, 65,536 and 18,928 if there is
    // room. Empty text is over at once, and the close then shows the reader an end of file.
    while (job.written < job.text->size()) {
      const size_t size = std::min(CHUNK, job.text->size() - job.written);
      const ssize_t written = write(job.fd, job.text->data() + job.written, size);
      if (written > 0) {
        job.written += static_cast<size_t>(written);
        job.last_progress = Clock::now();
        continue;
      }
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written < 0 && errno == EAGAIN) {
        // A full pipe ends the job only after a whole stall period without a byte accepted; any
        // progress restarts the period.
        return Clock::now() - job.last_progress >= stall;
      }
      if (written < 0 && errno == EPIPE) {
        const timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now);
      }
      return true;
    }
    return true;
  };

  std::vector<Job> jobs;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        break;
      }
      std::move(incoming_.begin(), incoming_.end(), std::back_inserter(jobs));
      incoming_.clear();
    }
    // The predicate does the writing, and std::partition calls it exactly once per job. Jobs still
    // under way end up in front, finished ones behind them.
    const auto finished =
        std::partition(jobs.begin(), jobs.end(), [&](Job& job) { return !advance(job); });
    for (auto job = finished; job != jobs.end(); ++job) {
      close(job->fd);
    }
    if (finished != jobs.end()) {
      const std::lock_guard lock(mutex_);
      pending_ -= static_cast<size_t>(jobs.end() - finished);
    }
    jobs.erase(finished, jobs.end());

    std::vector<pollfd> watched{pollfd{wake_fd_, POLLIN, 0}};
    // With no jobs the wait stays -1 and poll sleeps until woken; with 800 ms and 300 ms left it
    // is 300. A wait cut short does no harm, as each pass checks the stall again.
    int wait = -1;
    for (const Job& job : jobs) {
      watched.push_back(pollfd{job.fd, POLLOUT, 0});
      const int left = milliseconds_until(job.last_progress + stall);
      wait = wait < 0 ? left : std::min(wait, left);
    }
    if (poll(watched.data(), watched.size(), wait) > 0 && (watched[0].revents & POLLIN) != 0) {
      uint64_t wakes = 0;
      // One read resets the counter, so several sends may share a wake; the next pass takes all
      // that is queued.
      [[maybe_unused]] const ssize_t got = read(wake_fd_, &wakes, sizeof wakes);
    }
  }
  for (const Job& job : jobs) {
    close(job.fd);
  }
}

PipeText read_pipe(int fd, double seconds, size_t limit) {
  make_non_blocking(fd);
  const auto deadline = Clock::now() + as_duration(seconds);
  std::string text;
  std::array<char, CHUNK> buffer{};
  PipeText result;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      // The text never exceeds the limit, so the subtraction cannot wrap. With a limit of 100,000
      // and 65,536 held, 34,464 more still fit, while a read of 40,000 sets over_limit and leaves
      // the result's text empty.
      if (static_cast<size_t>(got) > limit - text.size()) {
        result.over_limit = true;
        break;
      }
      text.append(buffer.data(), static_cast<size_t>(got));
      continue;
    }
    if (got == 0) {
      // Text is handed over only at end of file, so a partial reading never passes for a whole
      // one.
      result.text = std::move(text);
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      result.error = "cannot read the clipboard: " + error_text(errno);
      break;
    }
    const int wait = milliseconds_until(deadline);
    pollfd watched{fd, POLLIN, 0};
    if (wait <= 0 || poll(&watched, 1, wait) == 0) {
      std::array<char, 32> limit{};
      std::snprintf(limit.data(), limit.size(), "%g", seconds);
      result.error = std::string("the program holding the clipboard did not hand it over within ") +
                     limit.data() + " s";
      break;
    }
  }
  close(fd);
  return result;
}

}  // namespace tovira::wayland
