/*
 * Walks the chunks of a WAV file held in memory and measures the length, peak and RMS of its
 * samples.
 */
#include "app/audio_energy.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovira {

namespace {

// WAV numbers are little-endian; the caller makes sure that four bytes are there.
std::uint32_t u32(const WavBytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint16_t u16(const WavBytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

bool tag(const WavBytes& bytes, std::size_t at, const char* name) {
  return std::memcmp(bytes.data() + at, name, 4) == 0;
}

}  // namespace

AudioEnergy measure_wav(const WavBytes& wav) {
  if (wav.size() < 12 || !tag(wav, 0, "RIFF") || !tag(wav, 8, "WAVE")) {
    return {};
  }
  int channels = 0;
  std::uint32_t rate = 0;
  std::size_t at = 12;
  // A chunk starts with a four-byte name and a four-byte size, hence the 8.
  while (at + 8 <= wav.size()) {
    const std::uint32_t size = u32(wav, at + 4);
    const std::size_t body = at + 8;
    if (tag(wav, at, "fmt ") && body + 16 <= wav.size()) {
      if (u16(wav, body) != 1 || u16(wav, body + 14) != 16) {
        return {};  // only 16-bit PCM is recorded
      }
      channels = u16(wav, body + 2);
      rate = u32(wav, body + 4);
    } else if (tag(wav, at, "data")) {
      // The format chunk must come before the data: without it the samples cannot be turned into
      // seconds.
      if (channels <= 0 || rate == 0) {
        return {};
      }
      // An unfinished header may announce more than the file holds.
      const std::size_t end = std::min<std::size_t>(wav.size(), body + size);
      const std::size_t samples = (end - body) / 2;
      double peak = 0.0;
      double sum_squares = 0.0;
      for (std::size_t i = 0; i < samples; ++i) {
        // -32768 becomes -1.0 and 16384 becomes 0.5.
        const double value = static_cast<std::int16_t>(u16(wav, body + 2 * i)) / 32768.0;
        peak = std::max(peak, std::abs(value));
        sum_squares += value * value;
      }
      AudioEnergy energy;
      // 32000 samples in 2 channels at 16000 Hz are 16000 frames, or 1 second.
      energy.seconds = static_cast<double>(samples / static_cast<std::size_t>(channels)) / rate;
      energy.peak = peak;
      energy.rms = samples == 0 ? 0.0 : std::sqrt(sum_squares / static_cast<double>(samples));
      return energy;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 6 bytes.
    at = body + size + (size & 1U);
  }
  return {};
}

}  // namespace tovira
