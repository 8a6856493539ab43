#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovira::realtime {

// Mono samples at the recorder's rate in, 16-bit samples at the protocol's rate out, block by
// block as they are captured: the same band-limited resampling as a whole recording gets
// (audio/wav_decode.h), computed on each block with enough of its neighbours that the blocks' seams
// do not show.
class PcmStream {
 public:
  PcmStream(int from_rate, int to_rate);

  // The output that `samples` completes; the last few samples wait for what follows them.
  std::vector<std::int16_t> push(std::span<const float> samples);
  // Whatever is left, at the end of the recording.
  std::vector<std::int16_t> flush();

  [[nodiscard]] std::size_t samples_out() const { return emitted_; }

 private:
  std::vector<std::int16_t> produce(bool final);

  int from_rate_;
  int to_rate_;
  std::size_t step_in_;      // inputs per repetition of the output grid
  std::size_t step_out_;     // outputs per repetition
  std::size_t margin_;       // inputs each output needs on either side
  std::vector<float> kept_;  // input from kept_start_ on
  std::size_t kept_start_ = 0;
  std::size_t received_ = 0;
  std::size_t emitted_ = 0;
};

}  // namespace tovira::realtime
