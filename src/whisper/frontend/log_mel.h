#pragma once

#include <span>
#include <vector>

#include "whisper/checkpoint/model_config.h"

namespace tovira::whisper {

inline constexpr int SAMPLE_RATE_HZ = 16000;
inline constexpr int N_FFT = 400;
inline constexpr int HOP_LENGTH = 160;
inline constexpr int CHUNK_SECONDS = 30;
inline constexpr int N_SAMPLES_PER_CHUNK = SAMPLE_RATE_HZ * CHUNK_SECONDS;   // 480000
inline constexpr int N_FRAMES_PER_CHUNK = N_SAMPLES_PER_CHUNK / HOP_LENGTH;  // 3000

// The Slaney-style mel filter bank Whisper was trained with: [n_fft / 2 + 1][n_mels], row-major,
// triangles from 0 Hz to sample_rate / 2 of equal area. Throws std::invalid_argument for sizes
// that are not positive.
std::vector<float> slaney_mel_filters(int n_mels, int n_fft = N_FFT,
                                      int sample_rate = SAMPLE_RATE_HZ);

// Log-mel spectrogram as the model expects it: 16 kHz mono samples in [-1, 1], a 25 ms periodic
// Hann window, 10 ms hop, reflect padding of n_fft / 2 at both ends, power spectrum, mel bank,
// log10 of max(x, 1e-10), clamped at (max - 8), then (x + 4) / 4. The caller pads or cuts the
// samples (to 30 s for a window); the result has samples / HOP_LENGTH frames (the last STFT frame
// is dropped, as the reference does), row-major [n_mels][frames]; fewer than HOP_LENGTH samples
// give no frames. Both transforms are one CBLAS sgemm each over all frames; compute() keeps no
// state between calls.
class LogMelFrontEnd {
 public:
  explicit LogMelFrontEnd(int n_mels);
  [[nodiscard]] std::vector<float> compute(std::span<const float> samples) const;
  [[nodiscard]] int n_mels() const { return n_mels_; }
  [[nodiscard]] const std::vector<float>& filters() const { return filters_; }

 private:
  int n_mels_;
  std::vector<float> filters_;  // [n_fft / 2 + 1][n_mels]
  // The 400-point real transform as a [2 * 201][400] matrix (cos rows, then sin rows), the
  // window folded in.
  std::vector<float> dft_;
};

}  // namespace tovira::whisper
