#include "audio/audio.h"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "audio/wav.h"
#include "common/log.h"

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
  if (frames >= EVERYTHING) {
    return static_cast<std::size_t>(EVERYTHING);
  }
  return static_cast<std::size_t>(frames);
}

// The mono view of a block for the levels: each frame's value is the mean of its channels.
std::pair<double, double> block_levels(const float* samples, std::size_t frames, int channels) {
  double sum_squares = 0.0;
  double peak = 0.0;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    double value = samples[frame * channels];
    if (channels > 1) {
      for (int channel = 1; channel < channels; ++channel) {
        value += samples[frame * channels + channel];
      }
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
    for (int channel = 0; channel < channels; ++channel) {
      sum += samples[frame * channels + channel];
    }
    mono[frame] = sum / static_cast<float>(channels);
  }
  return mono;
}

}  // namespace

AudioRecorder::AudioRecorder(AudioRecorderOptions options)
    : _backend(options.backend ? std::move(options.backend)
                               : throw std::invalid_argument("a recorder needs a capture backend")),
      _channels(std::max(options.channels, 1)),
      _input_device(std::move(options.input_device)),
      _start_time_limit(options.start_time_limit),
      _stop_time_limit(options.stop_time_limit),
      _audio_data(_channels) {}

AudioRecorder::~AudioRecorder() {
  std::thread monitor;
  {
    const std::lock_guard wish(_monitor_mutex);
    _monitor_ending = true;
    _monitor_wanted = false;
    _monitor_asked.notify_all();
    monitor = std::move(_monitor_thread);
  }
  // Bounded by the time limit of an open it may be in.
  if (monitor.joinable()) {
    monitor.join();
  }
  // The stream calls back into this object, so it must not outlive it: the wait is bounded by the
  // time limits of stopping and closing.
  ++*_stream_generation;
  AudioRecorder::cancel_recording();  // this class's own: the object is being destroyed
  const std::lock_guard control(_control);
  wait_for_retirement(3 * _stop_time_limit);
}

void AudioRecorder::_audio_callback(const float* indata, std::size_t frames,
                                    const CaptureTimeInfo* /*time_info*/,
                                    CaptureStatusFlags status) {
  if (status != 0) {
    log_line("Audio status: " + describe_capture_status(status));
  }
  if (!_recording.load(std::memory_order_acquire) && !_monitoring.load(std::memory_order_acquire)) {
    return;
  }
  if (indata == nullptr) {
    frames = 0;
  }

  // A buffer longer than a level block gives a level for each of its near-equal parts, so the
  // history covers the same time however large the device's buffers are; only the newest parts
  // can reach the history.
  const std::size_t parts = (frames + LEVEL_BLOCK_FRAMES - 1) / LEVEL_BLOCK_FRAMES;
  const std::size_t first_part = parts > LEVEL_HISTORY_SIZE ? parts - LEVEL_HISTORY_SIZE : 0;
  std::array<std::pair<double, double>, LEVEL_HISTORY_SIZE> levels{};
  for (std::size_t part = first_part; part < parts; ++part) {
    const std::size_t begin = part * frames / parts;
    const std::size_t end = (part + 1) * frames / parts;
    levels[part - first_part] = block_levels(indata + begin * _channels, end - begin, _channels);
  }

  const std::lock_guard lock(_lock);
  // Read under the lock: once a stop has taken the store, no later buffer goes into the next one.
  const bool keep = _recording.load(std::memory_order_acquire);
  if (!keep && !_monitoring.load(std::memory_order_acquire)) {
    return;
  }
  if (keep) {
    _audio_data.append(indata, frames);
    _rolling_total_frames += frames;
  }
  for (std::size_t i = 0; i < parts - first_part; ++i) {
    std::tie(_level_rms, _level_peak) = levels[i];
    const std::size_t slot = (_level_history_start + _level_history_size) % LEVEL_HISTORY_SIZE;
    _level_history[slot] = _level_rms;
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

bool AudioRecorder::start_recording() {
  const std::lock_guard control(_control);
  if (_recording) {
    return false;
  }
  try {
    std::string device;
    {
      const std::lock_guard lock(_lock);
      device = _input_device;
    }
    // The level monitor's stream on this very device goes on, so the first syllables are kept;
    // one on another device makes way.
    const bool listening = _stream && _stream_device == device;
    if (!listening && _stream) {
      _monitoring = false;
      ++*_stream_generation;
      retire_stream();
    }
    {
      const std::lock_guard lock(_lock);
      _audio_data.clear();
      _audio_data.reserve();
      _rolling_samples = {};
      _rolling_total_frames = 0;
      reset_levels();
      _recording = true;
    }
    _monitoring = false;
    if (listening) {
      return true;
    }
    // A device may take only one stream at a time, so the previous one should be closed first;
    // but one that hangs must not hold up this start, which then tries a stream of its own.
    wait_for_retirement(RETIREMENT_WAIT);
    open_and_start(device);
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("Error starting recording: ") + e.what());
    _recording = false;
    hand_stream_to_monitor();
    return false;
  }
}

std::optional<WavBytes> AudioRecorder::stop_recording() {
  const std::lock_guard control(_control);
  if (!_recording) {
    return std::nullopt;
  }
  // The stream may hold back the last few milliseconds to make up a whole buffer: they are the
  // end of the last word, so they come in before the recording ends.
  if (_stream) {
    try {
      _stream->deliver_pending();
    } catch (const std::exception& e) {
      log_line(std::string("Audio: the end of the recording could not be taken: ") + e.what());
    }
  }
  // What arrives from here on is not kept, so the stream can end at its own pace.
  _recording = false;
  hand_stream_to_monitor();

  BlockStore captured(_channels);
  {
    const std::lock_guard lock(_lock);
    std::swap(captured, _audio_data);
    _rolling_samples = {};
    _rolling_total_frames = 0;
  }
  std::optional<WavBytes> result;
  if (!captured.empty()) {
    try {
      WavEncoder encoder(captured.total_frames() * _channels, _channels, Config::SAMPLE_RATE);
      captured.for_each_run(0,
                            [&](const float* run, std::size_t count) { encoder.add(run, count); });
      result = encoder.finish();
    } catch (const std::exception& e) {
      log_line(std::string("Error stopping recording: ") + e.what());
    }
  }
  // The next recording starts from the store's first chunk without allocating.
  captured.clear();
  const std::lock_guard lock(_lock);
  if (_audio_data.empty()) {
    std::swap(captured, _audio_data);
  }
  return result;
}

void AudioRecorder::cancel_recording() {
  const std::lock_guard control(_control);
  _recording = false;
  hand_stream_to_monitor();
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
  if (!usable_seconds(seconds)) {
    return;
  }
  const std::lock_guard lock(_lock);
  _rolling_samples_max_seconds = seconds;
}

std::optional<WavBytes> AudioRecorder::get_recent_wav_bytes(double seconds) const {
  if (!_recording) {
    return std::nullopt;
  }
  if (!usable_seconds(seconds)) {
    return std::nullopt;
  }
  std::vector<float> joined;
  {
    const std::lock_guard lock(_lock);
    const std::size_t newest = _audio_data.block_count();
    if (_rolling_samples.first >= newest) {
      return std::nullopt;
    }
    const std::size_t wanted = frames_in(seconds);
    std::size_t first = newest;
    std::size_t frames = 0;
    while (first > _rolling_samples.first) {
      --first;
      frames += _audio_data.frames_of(first);
      if (frames >= wanted) {
        break;
      }
    }
    joined = _audio_data.join_from(first);
  }
  if (_channels > 1) {
    joined = mix_to_mono(joined, _channels);
  }
  return encode_wav(joined.data(), joined.size(), 1, Config::SAMPLE_RATE);
}

std::vector<std::string> AudioRecorder::input_device_names() const {
  return _backend->input_device_names();
}

void AudioRecorder::set_input_device(const std::string& name) {
  const std::lock_guard lock(_lock);
  _input_device = name;
}

std::size_t AudioRecorder::copy_frames_since(std::size_t first_frame,
                                             std::vector<float>& out) const {
  out.clear();
  const std::lock_guard lock(_lock);
  const std::size_t total = _audio_data.total_frames();
  if (first_frame >= total) {
    return total;
  }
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
