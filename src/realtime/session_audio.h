#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "realtime/pcm_stream.h"

namespace tovira::realtime {

// One dictation's audio on its way to the session: taken from the recorder while it captures,
// then the rest from the recording's WAV once it has stopped, as the protocol's PCM.
class SessionAudio {
 public:
  using FrameSource = std::function<std::size_t(std::size_t first_frame, std::vector<float>& out)>;

  SessionAudio(int sample_rate, int channels);

  // What the source holds beyond the frames taken so far.
  std::vector<std::int16_t> captured(const FrameSource& source);
  // Keeps the frames of `whole` (a 16-bit PCM WAV) beyond those taken, for rest().
  void take_tail(const WavBytes& whole);
  [[nodiscard]] bool has_tail() const { return tail_.has_value(); }
  // The kept tail and the resampler's last samples; nothing after the first call.
  std::vector<std::int16_t> rest();

 private:
  std::vector<std::int16_t> push_interleaved(const std::vector<float>& samples);

  int channels_;
  PcmStream pcm_;
  std::size_t frames_taken_ = 0;
  std::vector<float> scratch_;
  std::vector<float> mono_;
  std::optional<std::vector<float>> tail_;  // interleaved
  bool rest_sent_ = false;
};

}  // namespace tovira::realtime
