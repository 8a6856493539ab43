#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "common/log.h"
#include "common/time_limit.h"

// The recorder's capture streams: readied, opened and started within a time limit, and retired
// (stopped and closed) in the background.
namespace tovira {

namespace {

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds << (seconds == 1.0 ? " second" : " seconds");
  return text.str();
}

// Ends a stream that is no longer wanted without making anyone wait: a stream stuck in a call is
// closed once that call returns, on a thread of its own.
void dispose_in_background(std::shared_ptr<CaptureStream> stream) {
  if (!stream) {
    return;
  }
  try {
    std::thread([stream = std::move(stream)] {
      try {
        stream->abort();
      } catch (const std::exception&) {  // a stream that will not abort may still close
      }
      try {
        stream->close();
      } catch (const std::exception&) {  // nothing more can be done for it
      }
    }).detach();
  } catch (const std::exception&) {  // no thread to spare: the stream is leaked rather than awaited
  }
}

// Stops a stream (aborting it when stopping fails or runs out of time) and closes it, each step
// within `limit` seconds.
void halt_stream(const std::shared_ptr<CaptureStream>& stream, double limit) {
  bool stopped = false;
  try {
    stopped = run_with_time_limit([stream] { stream->stop(); }, limit);
  } catch (const std::exception&) {  // aborting may still end it
  }
  if (!stopped && !run_with_time_limit([stream] { stream->abort(); }, limit)) {
    throw std::runtime_error("the audio device did not stop within " + seconds_text(limit));
  }
  if (!run_with_time_limit([stream] { stream->close(); }, limit)) {
    throw std::runtime_error("the audio device did not close within " + seconds_text(limit));
  }
}

}  // namespace

void AudioRecorder::warm_up() {
  try {
    std::thread([backend = _backend] {
      try {
        backend->prepare();
      } catch (const std::exception& e) {
        log_line(std::string("Error preparing the audio device: ") + e.what());
      }
    }).detach();
  } catch (const std::exception&) {  // no thread to spare: the first start prepares it instead
  }
}

void AudioRecorder::retire_stream() {
  if (!_stream) {
    return;
  }
  auto retirement = std::make_shared<Retirement>();
  auto finish = [retirement] {
    const std::lock_guard lock(retirement->mutex);
    retirement->done = true;
    retirement->finished.notify_all();
  };
  try {
    std::thread([stream = std::move(_stream), limit = _stop_time_limit, finish] {
      try {
        halt_stream(stream, limit);
      } catch (const std::exception& e) {
        // Left to the helper that is stuck in it; nothing more can be done for it.
        log_line(std::string("Error closing the audio stream: ") + e.what());
      }
      finish();
    }).detach();
  } catch (const std::exception&) {  // no thread to spare: the stream is leaked, not awaited
    finish();
  }
  _stream.reset();
  _retirement = std::move(retirement);
}

bool AudioRecorder::wait_for_retirement(double seconds) {
  if (!_retirement) {
    return true;
  }
  std::unique_lock lock(_retirement->mutex);
  return _retirement->finished.wait_for(lock, std::chrono::duration<double>(seconds),
                                        [this] { return _retirement->done; });
}

void AudioRecorder::open_and_start(const std::string& device) {
  // The helper may outlive this call when the device hangs; what it shares with us lives here.
  struct Attempt {
    std::mutex mutex;
    bool abandoned = false;
    std::shared_ptr<CaptureStream> stream;
  };
  auto attempt = std::make_shared<Attempt>();
  const std::uint64_t generation = ++*_stream_generation;
  CaptureCallback callback = [this, current = _stream_generation, generation](
                                 const float* samples, std::size_t frames,
                                 const CaptureTimeInfo* time_info, CaptureStatusFlags status) {
    if (current->load(std::memory_order_acquire) != generation) {
      return;
    }
    _audio_callback(samples, frames, time_info, status);
  };
  const CaptureFormat format{Config::SAMPLE_RATE, _channels, device};
  const std::shared_ptr<CaptureBackend> backend = _backend;

  const bool in_time = run_with_time_limit(
      [attempt, backend, format, callback = std::move(callback)]() mutable {
        std::shared_ptr<CaptureStream> stream = backend->open_input(format, std::move(callback));
        std::exception_ptr failure;
        try {
          stream->start();
        } catch (const std::exception&) {
          failure = std::current_exception();
        }
        const std::lock_guard lock(attempt->mutex);
        if (attempt->abandoned || failure) {
          dispose_in_background(std::move(stream));
          if (failure) {
            std::rethrow_exception(failure);
          }
          return;
        }
        attempt->stream = std::move(stream);
      },
      _start_time_limit);

  const std::lock_guard lock(attempt->mutex);
  if (!in_time) {
    attempt->abandoned = true;
    // A stream that started just now is released by the helper; its buffers are not ours.
    ++*_stream_generation;
    throw std::runtime_error("the audio device did not start within " +
                             seconds_text(_start_time_limit));
  }
  _stream = std::move(attempt->stream);
  _stream_device = device;
}

}  // namespace tovira
