#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace tovira {

inline constexpr std::size_t WAV_HEADER_SIZE = 44;

// Converts one full-scale float sample to 16-bit PCM: scaled by 32767 in single precision and
// truncated toward zero; values beyond full scale saturate, and NaN gives silence.
// Branch-free, so that encoding loops vectorise.
inline std::int16_t to_pcm16(float sample) {
  float scaled = sample * 32767.0F;
  scaled = scaled == scaled ? scaled : 0.0F;  // NaN
  scaled = std::min(std::max(scaled, -32768.0F), 32767.0F);
  return static_cast<std::int16_t>(scaled);  // conversion truncates toward zero
}

// Writes the 44-byte header of a canonical 16-bit PCM file whose data chunk holds `data_size`
// bytes.
void write_wav_header(std::uint8_t* header, int channels, int sample_rate, std::uint32_t data_size);
// Rewrites the header's two size fields alone, e.g. once a file written in runs is complete.
void write_wav_sizes(std::uint8_t* header, std::uint32_t riff_size, std::uint32_t data_size);

// Builds a canonical 16-bit PCM WAV file (one header, one data chunk) of a known number of
// samples that arrive in runs.
class WavEncoder {
 public:
  // Throws std::length_error when the data would not fit the format's 32-bit sizes.
  WavEncoder(std::size_t samples, int channels, int sample_rate);

  // Appends the next run of interleaved samples.
  void add(const float* samples, std::size_t count);
  // The finished file; throws std::logic_error when fewer or more samples were added than
  // announced.
  WavBytes finish();

 private:
  WavBytes bytes_;
  std::size_t written_ = 0;  // samples so far
  std::size_t samples_;
};

// The whole file of one run of interleaved samples.
WavBytes encode_wav(const float* samples, std::size_t count, int channels, int sample_rate);

}  // namespace tovira
