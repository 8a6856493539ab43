/*
 * Reads a WAV file from memory into mono float samples, and converts such samples to another rate.
 * decode_wav walks the chunks in file order, keeps the format once check_format has passed it, and
 * returns at the first data chunk, so the format has to come before the data. What is wrong with a
 * file comes back as text in the result, not as an exception. resample is a separate step on plain
 * samples, left to the caller.
 */
#include "audio/wav_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tovira {

namespace {

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// Reads `size` bytes, at most 4, as a little-endian number, highest byte first: 80 3E gives
// 0x3E80, 16000. It checks no bounds; the caller does so beforehand.
std::uint32_t le(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8U) | bytes[at + static_cast<std::size_t>(i)];
  }
  return value;
}

// The length is tested before the bytes are compared, so a file that ends early simply does not
// match.
bool tag_at(std::span<const std::uint8_t> bytes, std::size_t at, const char* tag) {
  return bytes.size() >= at + 4 && std::memcmp(bytes.data() + at, tag, 4) == 0;
}

struct Format {
  std::uint16_t code = 0;
  int channels = 0;
  int sample_rate = 0;
  int bits = 0;
};

float sample_at(const std::uint8_t* at, const Format& format) {
  switch (format.bits) {
    case 8:
      return (static_cast<float>(*at) - 128.0F) / 128.0F;  // unsigned, as WAV stores 8 bits
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(at[0] | (at[1] << 8U))) / 32768.0F;
    case 24: {
      // The three bytes go into the top of the word, so that the shift back by 8 copies the sign
      // down: FF FF FF becomes 0xFFFFFF00, then -1.
      auto raw = static_cast<std::int32_t>((at[0] << 8U) | (at[1] << 16U) |
                                           (static_cast<std::uint32_t>(at[2]) << 24U));
      return static_cast<float>(raw >> 8) / 8388608.0F;
    }
    default: {  // 32
      std::uint32_t raw = 0;
      std::memcpy(&raw, at, 4);
      if (format.code == FORMAT_FLOAT) {
        float value = 0;
        std::memcpy(&value, &raw, 4);
        // A NaN or infinity would spread through the channel sum, and in resample to every output
        // sample near it.
        return std::isfinite(value) ? value : 0.0F;
      }
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(raw)) / 2147483648.0);
    }
  }
}

// Empty means usable. The code after it relies on these checks: whole bytes per sample and at
// least one channel keep the frame size above zero, and sample_at can take 32 bits as its default
// case. A rate too large for int turns negative and fails the lower limit.
std::string check_format(const Format& format) {
  if (format.code != FORMAT_PCM && format.code != FORMAT_FLOAT) {
    return "unsupported WAV encoding " + std::to_string(format.code) +
           " (integer PCM or 32-bit float only)";
  }
  const bool bits_ok = format.code == FORMAT_FLOAT ? format.bits == 32
                                                   : (format.bits == 8 || format.bits == 16 ||
                                                      format.bits == 24 || format.bits == 32);
  if (!bits_ok) {
    return "unsupported WAV sample size of " + std::to_string(format.bits) + " bits";
  }
  if (format.channels < 1) {
    return "WAV file without channels";
  }
  if (format.sample_rate < 1000 || format.sample_rate > 384000) {
    return "implausible WAV sample rate " + std::to_string(format.sample_rate);
  }
  return {};
}

}  // namespace

WavDecodeResult decode_wav(std::span<const std::uint8_t> bytes) {
  if (!tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) {
    return {{}, "not a WAV file"};
  }
  std::optional<Format> format;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::size_t size = le(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    if (tag_at(bytes, at, "fmt ")) {
      if (size < 16 || body + 16 > bytes.size()) {
        return {{}, "WAV format chunk cut short"};
      }
      Format seen{
          static_cast<std::uint16_t>(le(bytes, body, 2)), static_cast<int>(le(bytes, body + 2, 2)),
          static_cast<int>(le(bytes, body + 4, 4)), static_cast<int>(le(bytes, body + 14, 2))};
      if (seen.code == FORMAT_EXTENSIBLE) {
        // The first two bytes of the sub-format GUID are the plain format code.
        if (size < 40 || body + 26 > bytes.size()) {
          return {{}, "WAV format chunk cut short"};
        }
        seen.code = static_cast<std::uint16_t>(le(bytes, body + 24, 2));
      }
      if (std::string why = check_format(seen); !why.empty()) {
        return {{}, why};
      }
      format = seen;
    } else if (tag_at(bytes, at, "data")) {
      if (!format) {
        return {{}, "WAV data before its format"};
      }
      const std::size_t frame_bytes =
          static_cast<std::size_t>(format->channels) * static_cast<std::size_t>(format->bits / 8);
      // An unfinished recording's size field is a placeholder: take what the file holds.
      const std::size_t held = std::min(size, bytes.size() - body);
      // Rounds down to whole frames: 1003 bytes of 16-bit stereo give 250 frames, and the last 3
      // bytes are dropped. No frames at all is still a success, with empty sound.
      const std::size_t frames = held / frame_bytes;
      DecodedWav wav;
      wav.sample_rate = format->sample_rate;
      wav.samples.resize(frames);
      const std::size_t sample_bytes = static_cast<std::size_t>(format->bits / 8);
      // Channels are averaged, not added, so that full scale on all of them stays full scale.
      const float scale = 1.0F / static_cast<float>(format->channels);
      for (std::size_t frame = 0; frame < frames; ++frame) {
        const std::uint8_t* first = bytes.data() + body + frame * frame_bytes;
        float sum = 0.0F;
        for (int channel = 0; channel < format->channels; ++channel) {
          sum += sample_at(first + static_cast<std::size_t>(channel) * sample_bytes, *format);
        }
        wav.samples[frame] = sum * scale;
      }
      return {std::move(wav), {}};
    }
    // A chunk of 5 bytes takes up 6. A size reaching past the end of the file ends the loop.
    at = body + size + (size & 1U);  // chunks are padded to even sizes
  }
  return {{}, format ? "WAV file without sound data" : "WAV file without a format chunk"};
}

// Both rates must be positive. Each output sample is a weighted sum of the input samples around
// its own position in the input.
std::vector<float> resample(std::span<const float> samples, int from_rate, int target_rate) {
  if (from_rate == target_rate || samples.empty()) {
    return {samples.begin(), samples.end()};
  }
  const double ratio = static_cast<double>(target_rate) / from_rate;
  const auto count =
      static_cast<std::size_t>(std::floor(static_cast<double>(samples.size()) * ratio));
  // Low-pass at the lower of the two Nyquist frequencies; 16 zero crossings each side, Hann window.
  const double cutoff = std::min(1.0, ratio);
  constexpr int ZERO_CROSSINGS = 16;
  // Going down in rate widens the filter: 32000 to 16000 Hz gives a cutoff of 0.5 and a half width
  // of 32, so output 10 is centred on input 20 and reads inputs 0 to 52. Going up leaves it at 16.
  const double half_width = ZERO_CROSSINGS / cutoff;
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double centre = static_cast<double>(i) / ratio;
    const auto first = static_cast<long>(std::ceil(centre - half_width));
    const auto last = static_cast<long>(std::floor(centre + half_width));
    double sum = 0.0;
    // Positions before the start or past the end are left out, which counts them as silence.
    for (long j = std::max(first, 0L); j <= last && j < static_cast<long>(samples.size()); ++j) {
      const double x = (static_cast<double>(j) - centre) * cutoff;
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double window =
          0.5 + 0.5 * std::cos(std::numbers::pi * (static_cast<double>(j) - centre) / half_width);
      // The factor `cutoff` makes up for the wider sinc, whose weights would otherwise add up to
      // about 1 / cutoff and make the sound louder.
      sum += samples[static_cast<std::size_t>(j)] * sinc * window * cutoff;
    }
    out[i] = static_cast<float>(sum);
  }
  return out;
}

}  // namespace tovira
