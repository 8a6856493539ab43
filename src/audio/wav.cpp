/*
 * Turns float samples into the bytes of a 16-bit PCM WAV file held in memory. The WavEncoder
 * constructor sizes the whole buffer from the announced sample count and writes the header at
 * once; add then fills in the data behind it, run after run, and finish hands the buffer over only
 * when the count is met. The header functions work on bare bytes, so a header can be written first
 * and its sizes set later.
 */
#include "audio/wav.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tovira {
namespace {

void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFFU);
  at[1] = static_cast<std::uint8_t>(value >> 8U);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFU);
  }
}

}  // namespace

void write_wav_header(std::uint8_t* header, int channels, int sample_rate,
                      std::uint32_t data_size) {
  const auto rate = static_cast<std::uint32_t>(sample_rate);
  const auto channel_count = static_cast<std::uint16_t>(channels);
  std::memcpy(header, "RIFF", 4);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);  // PCM
  put_u16(header + 22, channel_count);
  put_u32(header + 24, rate);
  // Bytes per second, then bytes per frame: 16000 Hz stereo gives 64000 and 4.
  put_u32(header + 28, rate * channel_count * 2);
  put_u16(header + 32, static_cast<std::uint16_t>(channel_count * 2));
  put_u16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  // The RIFF size counts what follows its own field, 36 header bytes and the data: 1000 bytes of
  // data give 1036.
  write_wav_sizes(header, 36 + data_size, data_size);
}

void write_wav_sizes(std::uint8_t* header, std::uint32_t riff_size, std::uint32_t data_size) {
  put_u32(header + 4, riff_size);
  put_u32(header + 40, data_size);
}

WavEncoder::WavEncoder(std::size_t samples, int channels, int sample_rate) : samples_(samples) {
  // Leaves room for the 36 bytes the RIFF size adds to the data, so neither 32-bit field wraps; at
  // most 2147483629 samples pass, counted over all channels.
  constexpr std::size_t LARGEST_DATA = std::numeric_limits<std::uint32_t>::max() - 36;
  if (samples > LARGEST_DATA / 2) {
    throw std::length_error("the audio is too long for a WAV file");
  }
  const auto data_size = static_cast<std::uint32_t>(samples * 2);

  bytes_.resize(WAV_HEADER_SIZE + data_size);
  write_wav_header(bytes_.data(), channels, sample_rate, data_size);
}

void WavEncoder::add(const float* samples, std::size_t count) {
  // `written_` never exceeds `samples_`, so this subtraction cannot wrap, as `written_ + count`
  // could.
  if (count > samples_ - written_) {
    throw std::logic_error("more samples than announced");
  }
  std::uint8_t* out = bytes_.data() + WAV_HEADER_SIZE + written_ * 2;
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::int16_t value = to_pcm16(samples[i]);
      std::memcpy(out + 2 * i, &value, 2);
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<std::uint16_t>(to_pcm16(samples[i]));
      out[2 * i] = static_cast<std::uint8_t>(value & 0xFFU);
      out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8U);
    }
  }
  written_ += count;
}

WavBytes WavEncoder::finish() {
  if (written_ != samples_) {
    throw std::logic_error("fewer samples than announced");
  }
  return std::move(bytes_);
}

WavBytes encode_wav(const float* samples, std::size_t count, int channels, int sample_rate) {
  WavEncoder encoder(count, channels, sample_rate);
  encoder.add(samples, count);
  return encoder.finish();
}

}  // namespace tovira
