#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovira {

// A WAV file's sound as mono samples in [-1, 1], at the file's own rate.
struct DecodedWav {
  std::vector<float> samples;
  int sample_rate = 0;
};

// What decode_wav gives: the sound, or why there is none (for the user, e.g. "not a WAV file").
struct WavDecodeResult {
  std::optional<DecodedWav> wav;
  std::string error;
};

// Reads a RIFF/WAVE file of integer PCM (8, 16, 24 or 32 bits) or 32-bit float, plain or
// WAVE_FORMAT_EXTENSIBLE, any number of channels (mixed down to one). Chunks other than "fmt "
// and "data" are skipped; a data chunk cut short (a recording whose writer stopped) is read as far
// as it holds whole frames.
WavDecodeResult decode_wav(std::span<const std::uint8_t> bytes);

// The same sound at `target_rate`, band-limited (windowed-sinc interpolation), for files recorded
// at another rate than the one a recogniser takes.
std::vector<float> resample(std::span<const float> samples, int from_rate, int target_rate);

}  // namespace tovira
