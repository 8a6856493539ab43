/*
 * Turns interleaved recorder samples into the protocol's mono PCM, first from the live source and
 * then from the finished WAV. The count of frames taken joins the two: it tells the source where
 * to go on and take_tail() where the unsent part of the WAV begins. Both parts go through the same
 * resampler, so the order must be captured() as often as wanted, take_tail() once, then rest().
 */
#include "realtime/session_audio.h"

#include <algorithm>

#include "audio/wav.h"
#include "audio/wav_decode.h"
#include "realtime/realtime_events.h"

namespace tovira::realtime {

SessionAudio::SessionAudio(int sample_rate, int channels)
    : channels_(std::max(channels, 1)), pcm_(sample_rate, PCM_RATE) {}

std::vector<std::int16_t> SessionAudio::push_interleaved(const std::vector<float>& samples) {
  const auto channels = static_cast<std::size_t>(channels_);
  // The division drops an incomplete last frame; the channels of each whole frame are averaged
  // below.
  mono_.resize(samples.size() / channels);
  for (std::size_t frame = 0; frame < mono_.size(); ++frame) {
    float sum = 0.0F;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      sum += samples[frame * channels + channel];
    }
    mono_[frame] = sum / static_cast<float>(channels);
  }
  frames_taken_ += mono_.size();
  return pcm_.push(mono_);
}

std::vector<std::int16_t> SessionAudio::captured(const FrameSource& source) {
  // Once the tail is kept, it covers every frame not yet taken, so reading the source again would
  // send audio twice.
  if (tail_) {
    return {};
  }
  source(frames_taken_, scratch_);
  return push_interleaved(scratch_);
}

void SessionAudio::take_tail(const WavBytes& whole) {
  std::vector<float> tail;
  const auto channels = static_cast<std::size_t>(channels_);
  const std::size_t frame_bytes = 2 * channels;
  // With two channels and 1000 frames taken, the tail starts 4000 bytes after the header.
  const std::size_t first = WAV_HEADER_SIZE + frames_taken_ * frame_bytes;
  // The recorder's files are canonical 16-bit PCM: only the tail is read. Anything else is
  // decoded whole (mixed to one channel by the decoder).
  const bool canonical = whole.size() >= WAV_HEADER_SIZE &&
                         std::equal(whole.begin(), whole.begin() + 4, "RIFF") &&
                         std::equal(whole.begin() + 36, whole.begin() + 40, "data") &&
                         whole[34] == 16 && whole[22] == channels;
  if (canonical) {
    const std::size_t count = whole.size() > first ? (whole.size() - first) / frame_bytes : 0;
    tail.resize(count * channels);
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const auto low = whole[first + 2 * i];
      const auto high = whole[first + 2 * i + 1];
      // The two bytes are joined unsigned and then read as signed: 0x00 and 0x80 give -32768,
      // which scales to -1.0.
      const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8U)));
      tail[i] = static_cast<float>(sample) / 32768.0F;
    }
  } else if (const WavDecodeResult decoded = decode_wav(whole); decoded.wav) {
    const auto& samples = decoded.wav->samples;
    const std::size_t from = std::min(frames_taken_, samples.size());
    for (std::size_t i = from; i < samples.size(); ++i) {
      // The mono sample is repeated for each channel, because push_interleaved() averages the
      // channels again and so gets the same value back.
      tail.insert(tail.end(), channels, samples[i]);
    }
  }
  tail_ = std::move(tail);
}

std::vector<std::int16_t> SessionAudio::rest() {
  if (rest_sent_) {
    return {};
  }
  rest_sent_ = true;
  // The tail must enter the resampler before flush(), which gives out the samples held back for
  // want of later input.
  std::vector<std::int16_t> out = tail_ ? push_interleaved(*tail_) : std::vector<std::int16_t>{};
  const std::vector<std::int16_t> last = pcm_.flush();
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

}  // namespace tovira::realtime
