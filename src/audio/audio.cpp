#include "audio/audio.h"

#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/wav.h"
#include "common/log.h"
#include "common/time_limit.h"

namespace tovira {

namespace {

bool usable_seconds(double seconds) {
  return !std::isnan(seconds) && seconds > 0.0;
}

// seconds × Config::SAMPLE_RATE truncated; a huge (or infinite) length means "everything".
std::size_t frames_in(double seconds) {
  constexpr std::size_t EVERYTHING_FRAMES = std::numeric_limits<std::size_t>::max() / 4;
  constexpr auto EVERYTHING = static_cast<double>(EVERYTHING_FRAMES);
  const double frames = seconds * Config::SAMPLE_RATE;
  if (frames >= EVERYTHING) return static_cast<std::size_t>(EVERYTHING);
  return static_cast<std::size_t>(frames);
}

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds << (seconds == 1.0 ? " second" : " seconds");
  return text.str();
}

// Ends a stream that is no longer wanted without making anyone wait: a stream stuck in a call is
// closed once that call returns, on a thread of its own.
void dispose_in_background(std::shared_ptr<CaptureStream> stream) {
  if (!stream) return;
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

// The mono view of a block for the levels: each frame's value is the mean of its channels.
std::pair<double, double> block_levels(const float* samples, std::size_t frames, int channels) {
  double sum_squares = 0.0;
  double peak = 0.0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    double value = samples[frame * channels];
    if (channels > 1) {
      for (int channel = 1; channel < channels; ++channel)
        value += samples[frame * channels + channel];
      value /= channels;
    }
    sum_squares += value * value;
    peak = std::max(peak, std::abs(value));
  }
  return {std::sqrt(sum_squares / static_cast<double>(frames)), peak};
}

std::vector<float> mix_to_mono(const std::vector<float>& samples, int channels) {
  std::vector<float> mono(samples.size() / channels);
  for (std::size_t frame = 0; frame < mono.size(); ++frame) {
    float sum = 0.0F;
    for (int channel = 0; channel < channels; ++channel)
      sum += samples[frame * channels + channel];
    mono[frame] = sum / static_cast<float>(channels);
  }
  return mono;
}

}  // namespace

AudioRecorder::AudioRecorder(AudioRecorderOptions options)
    : _backend(options.backend ? std::move(options.backend)
                               : throw std::invalid_argument("a recorder needs a capture backend")),
      _channels(std::max(options.channels, 1)),
      _start_time_limit(options.start_time_limit),
      _stop_time_limit(options.stop_time_limit),
      _audio_data(_channels) {}

AudioRecorder::~AudioRecorder() {
  // The stream calls back into this object, so it must not outlive it; cancelling is bounded.
  ++*_stream_generation;
  cancel_recording();
}

void AudioRecorder::_audio_callback(const float* indata, std::size_t frames,
                                    const CaptureTimeInfo* /*time_info*/,
                                    CaptureStatusFlags status) {
  if (status != 0) log_line("Audio status: " + describe_capture_status(status));
  if (!_recording.load(std::memory_order_acquire)) return;
  if (indata == nullptr) frames = 0;

  const bool has_samples = frames > 0;
  const auto [rms, peak] =
      has_samples ? block_levels(indata, frames, _channels) : std::pair<double, double>{0.0, 0.0};

  const std::lock_guard lock(_lock);
  _audio_data.append(indata, frames);
  _rolling_total_frames += frames;
  if (has_samples) {
    _level_rms = rms;
    _level_peak = peak;
    const std::size_t slot = (_level_history_start + _level_history_size) % LEVEL_HISTORY_SIZE;
    _level_history[slot] = rms;
    if (_level_history_size < LEVEL_HISTORY_SIZE) {
      ++_level_history_size;
    } else {
      _level_history_start = (_level_history_start + 1) % LEVEL_HISTORY_SIZE;
    }
  }
  const std::size_t limit = frames_in(_rolling_samples_max_seconds);
  while (_rolling_total_frames > limit && _rolling_samples.first < _audio_data.block_count()) {
    _rolling_total_frames -= _audio_data.frames_of(_rolling_samples.first);
    ++_rolling_samples.first;
  }
}

void AudioRecorder::reset_levels() {
  _level_history_start = 0;
  _level_history_size = 0;
  _level_rms = 0.0;
  _level_peak = 0.0;
}

void AudioRecorder::open_and_start() {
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
    if (current->load(std::memory_order_acquire) != generation) return;
    _audio_callback(samples, frames, time_info, status);
  };
  const CaptureFormat format{Config::SAMPLE_RATE, _channels};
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
          if (failure) std::rethrow_exception(failure);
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
}

bool AudioRecorder::start_recording() {
  const std::lock_guard control(_control);
  if (_recording) return false;
  try {
    {
      const std::lock_guard lock(_lock);
      _audio_data.clear();
      _audio_data.reserve();
      _rolling_samples = {};
      _rolling_total_frames = 0;
      reset_levels();
    }
    _recording = true;
    // A stream left behind by a failed stop is replaced.
    dispose_in_background(std::move(_stream));
    open_and_start();
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("Error starting recording: ") + e.what());
    _recording = false;
    return false;
  }
}

void AudioRecorder::halt_stream(const std::shared_ptr<CaptureStream>& stream) const {
  const std::string limit = seconds_text(_stop_time_limit);
  if (!run_with_time_limit([stream] { stream->stop(); }, _stop_time_limit) &&
      !run_with_time_limit([stream] { stream->abort(); }, _stop_time_limit)) {
    throw std::runtime_error("the audio device did not stop within " + limit);
  }
  if (!run_with_time_limit([stream] { stream->close(); }, _stop_time_limit)) {
    throw std::runtime_error("the audio device did not close within " + limit);
  }
}

std::optional<WavBytes> AudioRecorder::stop_recording() {
  const std::lock_guard control(_control);
  if (!_recording) return std::nullopt;
  _recording = false;

  std::optional<WavBytes> result;
  try {
    if (_stream) {
      halt_stream(_stream);
      _stream.reset();
    }
    BlockStore captured(_channels);
    {
      const std::lock_guard lock(_lock);
      std::swap(captured, _audio_data);
      _rolling_samples = {};
      _rolling_total_frames = 0;
    }
    if (!captured.empty()) {
      WavEncoder encoder(captured.total_frames() * _channels, _channels, Config::SAMPLE_RATE);
      captured.for_each_run(0,
                            [&](const float* run, std::size_t count) { encoder.add(run, count); });
      result = encoder.finish();
    }
  } catch (const std::exception& e) {
    log_line(std::string("Error stopping recording: ") + e.what());
    result.reset();
  }
  const std::lock_guard lock(_lock);
  _audio_data.clear();
  _rolling_samples = {};
  _rolling_total_frames = 0;
  return result;
}

void AudioRecorder::cancel_recording() {
  const std::lock_guard control(_control);
  _recording = false;
  if (_stream) {
    std::shared_ptr<CaptureStream> stream = std::move(_stream);
    _stream.reset();
    try {
      halt_stream(stream);
    } catch (const std::exception&) {
      dispose_in_background(std::move(stream));
    }
  }
  const std::lock_guard lock(_lock);
  _audio_data.clear();
  _rolling_samples = {};
  _rolling_total_frames = 0;
  reset_levels();
}

std::vector<double> AudioRecorder::get_level_history() const {
  const std::lock_guard lock(_lock);
  std::vector<double> history;
  history.reserve(_level_history_size);
  for (std::size_t i = 0; i < _level_history_size; ++i) {
    history.push_back(_level_history[(_level_history_start + i) % LEVEL_HISTORY_SIZE]);
  }
  return history;
}

std::pair<double, double> AudioRecorder::get_level() const {
  const std::lock_guard lock(_lock);
  return {_level_rms, _level_peak};
}

void AudioRecorder::set_rolling_buffer_seconds(double seconds) {
  if (!usable_seconds(seconds)) return;
  const std::lock_guard lock(_lock);
  _rolling_samples_max_seconds = seconds;
}

std::optional<WavBytes> AudioRecorder::get_recent_wav_bytes(double seconds) const {
  if (!_recording) return std::nullopt;
  if (!usable_seconds(seconds)) return std::nullopt;
  std::vector<float> joined;
  {
    const std::lock_guard lock(_lock);
    const std::size_t newest = _audio_data.block_count();
    if (_rolling_samples.first >= newest) return std::nullopt;
    const std::size_t wanted = frames_in(seconds);
    std::size_t first = newest;
    std::size_t frames = 0;
    while (first > _rolling_samples.first) {
      --first;
      frames += _audio_data.frames_of(first);
      if (frames >= wanted) break;
    }
    joined = _audio_data.join_from(first);
  }
  if (_channels > 1) joined = mix_to_mono(joined, _channels);
  return encode_wav(joined.data(), joined.size(), 1, Config::SAMPLE_RATE);
}

std::size_t AudioRecorder::copy_frames_since(std::size_t first_frame,
                                             std::vector<float>& out) const {
  out.clear();
  const std::lock_guard lock(_lock);
  const std::size_t total = _audio_data.total_frames();
  if (first_frame >= total) return total;
  out.reserve((total - first_frame) * _channels);
  std::size_t skip = first_frame * _channels;  // samples before the first wanted one
  _audio_data.for_each_run(0, [&](const float* run, std::size_t count) {
    if (skip >= count) {
      skip -= count;
      return;
    }
    out.insert(out.end(), run + skip, run + count);
    skip = 0;
  });
  return total;
}

}  // namespace tovira
