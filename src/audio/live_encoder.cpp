/*
 * Encodes a recording on a worker thread while it is still being captured, then completes it from
 * the finished WAV. The worker asks the source for frames beyond those the stream has counted, so
 * that count is the one position shared by the live part and the tail. The mutex guards the stream
 * and the scratch buffers; finish() takes the stream out under it and encodes the rest on the
 * caller's thread.
 */
#include "audio/live_encoder.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/wav.h"

namespace tovira {
namespace {

// Mixes interleaved frames to mono (in `mono`, when there is more than one channel) and encodes.
void encode_interleaved(OpusStream& stream, const std::vector<float>& samples, int channel_count,
                        std::vector<float>& mono) {
  const auto channels = static_cast<std::size_t>(std::max(channel_count, 1));
  if (channels == 1) {
    stream.append(samples);
    return;
  }
  // The division drops an incomplete last frame. Averaging keeps the mix within the range of its
  // inputs: 0.5 and -0.25 give 0.125.
  mono.assign(samples.size() / channels, 0.0F);
  for (std::size_t frame = 0; frame < mono.size(); ++frame) {
    float sum = 0.0F;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      sum += samples[frame * channels + channel];
    }
    mono[frame] = sum / static_cast<float>(channels);
  }
  stream.append(mono);
}

}  // namespace

LiveEncoder::LiveEncoder(Options options) : options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

LiveEncoder::~LiveEncoder() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  // The worker uses the members, so it must have ended before they are destroyed.
  thread_.join();
}

void LiveEncoder::begin() {
  {
    const std::lock_guard lock(mutex_);
    // A fresh stream counts from frame 0, so an unfinished earlier one is replaced, not continued.
    stream_ = std::make_unique<OpusStream>(options_.sample_rate, options_.bitrate);
  }
  wake_.notify_all();
}

void LiveEncoder::discard() {
  const std::lock_guard lock(mutex_);
  stream_.reset();
}

std::size_t LiveEncoder::copy_encoded(std::size_t from, std::vector<std::uint8_t>& out) const {
  const std::lock_guard lock(mutex_);
  out.clear();
  if (!stream_) {
    return 0;
  }
  // A caller can pass the last returned size as the next `from` to get just the new bytes; a
  // `from` at or past the end leaves `out` empty.
  const auto& bytes = stream_->bytes();
  if (from < bytes.size()) {
    out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
  }
  return bytes.size();
}

std::size_t LiveEncoder::encoded_frames() const {
  const std::lock_guard lock(mutex_);
  return stream_ ? stream_->frames() : 0;
}

void LiveEncoder::run() {
  const auto period = std::chrono::duration<double>(options_.period);
  // The lock is held except while waiting, so a begin() or the end cannot slip in between the
  // checks and the wait, and a spurious wakeup merely repeats the checks.
  std::unique_lock lock(mutex_);
  while (!ending_) {
    if (stream_) {
      catch_up();
      wake_.wait_for(lock, period);
    } else {
      // Between recordings nothing wakes the thread but a begin() or the end.
      wake_.wait(lock);
    }
  }
}

void LiveEncoder::catch_up() {
  if (!stream_ || !stream_->ok()) {
    return;
  }
  const std::size_t total = options_.source(stream_->frames(), scratch_);
  // Nothing new, or a source that reports less than is encoded: scratch_ is then not used.
  if (total <= stream_->frames()) {
    return;
  }
  encode_interleaved(*stream_, scratch_, options_.channels, mono_);
}

std::optional<std::vector<std::uint8_t>> LiveEncoder::finish(const WavBytes& whole) {
  std::unique_ptr<OpusStream> stream;
  {
    const std::lock_guard lock(mutex_);
    // Taking the lock waits out a catch_up() in progress; afterwards the worker finds no stream
    // and leaves this one alone.
    stream = std::move(stream_);
  }
  if (!stream || !stream->ok()) {
    return std::nullopt;
  }
  // The recorder is idle now: the frames its source no longer gives are the file's tail. Its
  // files are canonical 16-bit PCM, so only the tail is read, not the whole recording again.
  const auto channels = static_cast<std::size_t>(std::max(options_.channels, 1));
  const std::size_t frame_bytes = 2 * channels;
  // With 1600 mono frames encoded, the tail starts 3200 bytes after the header.
  const std::size_t first = WAV_HEADER_SIZE + stream->frames() * frame_bytes;
  const bool canonical = whole.size() >= WAV_HEADER_SIZE &&
                         std::equal(whole.begin(), whole.begin() + 4, "RIFF") &&
                         std::equal(whole.begin() + 36, whole.begin() + 40, "data") &&
                         whole[34] == 16 && whole[22] == channels;
  // A recording shorter than what was encoded does not belong to this stream, and the subtraction
  // below would wrap around.
  if (!canonical || whole.size() < first) {
    return std::nullopt;
  }
  std::vector<float> tail((whole.size() - first) / frame_bytes * channels);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto low = whole[first + 2 * i];
    const auto high = whole[first + 2 * i + 1];
    // Little-endian bytes 0x00 0x80 make 0x8000, which is -32768 as a signed sample and -1.0 after
    // scaling.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8U)));
    tail[i] = static_cast<float>(sample) / 32768.0F;
  }
  std::vector<float> mono;
  encode_interleaved(*stream, tail, options_.channels, mono);
  return stream->finish();
}

}  // namespace tovira
