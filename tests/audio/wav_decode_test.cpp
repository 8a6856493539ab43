/*
 * Checks WAV decoding and resampling on input built in memory, so no sound files are needed. The
 * decoding tests describe a header with a WavLayout, have make_wav wrap raw sample bytes in it,
 * and compare what decode_wav returns with samples or error text worked out by hand. One test
 * instead feeds the output of encode_wav back through the decoder. The resampling test generates
 * sine tones and measures how much of each is left after resample. The tests share only the
 * stateless helpers, so they can run in any order.
 */
#include "audio/wav_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "audio/wav.h"

namespace tovira {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Files are put together as text: GCC 12 sees overflows that are not there in byte vectors
// grown a byte at a time.
void put(std::string& out, std::uint32_t value, int size) {
  // Lowest byte first, as WAV stores numbers: 16000 (0x3E80) in two bytes becomes 80 3E.
  for (int i = 0; i < size; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFFU);
}
// Copies exactly four bytes, so the tag must have at least four characters; "fmt " needs its
// trailing space.
void put_tag(std::string& out, const char* tag) {
  out.append(tag, 4);
}
Bytes bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

// The defaults describe 16-bit mono PCM at 16 kHz, so a case names only what differs. Designated
// initializers must follow the order of these fields.
struct WavLayout {
  std::uint16_t code = 1;
  int channels = 1;
  int rate = 16000;
  int bits = 16;
  bool extensible = false;
  bool list_chunk_first = false;  // an odd-sized chunk before "fmt "
  bool placeholder_size = false;  // the data size of a file whose writer never finished
};

// A file of the given layout whose data chunk holds `data`.
Bytes make_wav(const WavLayout& layout, const Bytes& data) {
  std::string out;
  put_tag(out, "RIFF");
  put(out, 0, 4);  // RIFF size: readers go by chunks
  put_tag(out, "WAVE");
  if (layout.list_chunk_first) {
    put_tag(out, "LIST");
    // The size counts the three content bytes but not the pad byte, so a reader that skips only
    // three would look for "fmt " one byte too early.
    put(out, 3, 4);
    out.append("abc\0", 4);  // three bytes and the pad byte
  }
  put_tag(out, "fmt ");
  // 40 is the basic 16 bytes, a 2-byte extension length and the 22 bytes it announces.
  put(out, layout.extensible ? 40 : 16, 4);
  put(out, layout.extensible ? 0xFFFE : layout.code, 2);
  put(out, static_cast<std::uint32_t>(layout.channels), 2);
  put(out, static_cast<std::uint32_t>(layout.rate), 4);
  put(out, static_cast<std::uint32_t>(layout.rate * layout.channels * layout.bits / 8), 4);
  put(out, static_cast<std::uint32_t>(layout.channels * layout.bits / 8), 2);
  put(out, static_cast<std::uint32_t>(layout.bits), 2);
  if (layout.extensible) {
    put(out, 22, 2);
    put(out, static_cast<std::uint32_t>(layout.bits), 2);
    put(out, 0, 4);
    put(out, layout.code, 2);  // sub-format GUID: its first two bytes are the format code
    out.append(14, '\0');
  }
  put_tag(out, "data");
  // The placeholder promises far more bytes than follow, so the decoder has to stop at the end of
  // the file.
  put(out, layout.placeholder_size ? 0xFFFFFFFFU : static_cast<std::uint32_t>(data.size()), 4);
  out.append(data.begin(), data.end());
  return bytes_of(out);
}

// Keeps the low `size` bytes of each value. The cast to unsigned preserves two's complement:
// -32768 becomes 0xFFFF8000 and is written as 00 80.
Bytes little_endian(const std::vector<std::int32_t>& values, int size) {
  std::string out;
  for (const std::int32_t value : values)
    put(out, static_cast<std::uint32_t>(value), size);
  return bytes_of(out);
}

struct LayoutCase {
  const char* name;
  WavLayout layout;
  Bytes data;
  std::vector<float> expected;
};

// Expected values are the stored ones over full scale: 16384 / 32768 = 0.5, and for unsigned 8-bit
// (192 - 128) / 128 = 0.5. Stereo frames are averaged, so 16384 and 0 give 0.25. In the last case
// 00 40 is one sample and the lone third byte must be dropped.
TEST(WavDecode, EveryLayoutGivesTheSameMonoSamples) {
  float half = 0.5F;
  std::uint32_t half_bits = 0;
  // Takes the float's bit pattern as an integer, so that it can be written byte by byte like the
  // other samples.
  std::memcpy(&half_bits, &half, 4);
  const std::vector<LayoutCase> cases = {
      {"16-bit", {}, little_endian({16384, -32768}, 2), {0.5F, -1.0F}},
      {"8-bit unsigned", {.bits = 8}, Bytes{192, 0}, {0.5F, -1.0F}},
      {"24-bit", {.bits = 24}, little_endian({0x400000, -0x800000}, 3), {0.5F, -1.0F}},
      {"32-bit integer", {.bits = 32}, little_endian({0x40000000, INT32_MIN}, 4), {0.5F, -1.0F}},
      {"32-bit float",
       {.code = 3, .bits = 32},
       little_endian({static_cast<std::int32_t>(half_bits)}, 4),
       {0.5F}},
      {"stereo is mixed",
       {.channels = 2},
       little_endian({16384, 0, -16384, -16384}, 2),
       {0.25F, -0.5F}},
      {"extensible", {.bits = 24, .extensible = true}, little_endian({0x400000}, 3), {0.5F}},
      {"chunk before the format", {.list_chunk_first = true}, little_endian({16384}, 2), {0.5F}},
      {"unfinished writer, half a frame at the end",
       {.placeholder_size = true},
       Bytes{0x00, 0x40, 0x00},
       {0.5F}},
  };
  for (const LayoutCase& c : cases) {
    const WavDecodeResult result = decode_wav(make_wav(c.layout, c.data));
    ASSERT_TRUE(result.wav) << c.name << ": " << result.error;
    EXPECT_EQ(result.wav->sample_rate, c.layout.rate) << c.name;
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the expected
    // size.
    ASSERT_EQ(result.wav->samples.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR(result.wav->samples[i], c.expected[i], 1e-6) << c.name << " sample " << i;
    }
  }
}

TEST(WavDecode, WhatTheRecorderWritesReadsBack) {
  const std::vector<float> samples = {0.0F, 0.25F, -0.25F, 0.999F};
  const WavBytes wav = encode_wav(samples.data(), samples.size(), 1, 16000);
  const WavDecodeResult result = decode_wav(wav);
  ASSERT_TRUE(result.wav) << result.error;
  ASSERT_EQ(result.wav->samples.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The tolerance is two 16-bit steps (2 / 32768), room for the rounding to whole sample values.
    EXPECT_NEAR(result.wav->samples[i], samples[i], 1.0 / 16384) << i;
  }
}

TEST(WavDecode, FilesItCannotReadSayWhy) {
  std::string data_before_format;
  put_tag(data_before_format, "RIFF");
  put(data_before_format, 0, 4);
  put_tag(data_before_format, "WAVE");
  put_tag(data_before_format, "data");
  put(data_before_format, 2, 4);
  put(data_before_format, 0, 2);
  Bytes cut_format = make_wav({}, {});
  // 12 bytes of RIFF header and 8 of chunk header leave only 4 of the 16 format bytes.
  cut_format.resize(24);
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0}, "not a WAV file"},
      {make_wav({.code = 6, .bits = 8}, Bytes{1}), "unsupported WAV encoding 6"},
      {make_wav({.bits = 12}, Bytes{1, 2}), "unsupported WAV sample size of 12 bits"},
      {make_wav({.code = 3, .bits = 16}, Bytes{1, 2}), "unsupported WAV sample size of 16 bits"},
      {make_wav({.channels = 0}, Bytes{}), "WAV file without channels"},
      {make_wav({.rate = 0}, Bytes{}), "implausible WAV sample rate 0"},
      {bytes_of(data_before_format), "WAV data before its format"},
      {cut_format, "WAV format chunk cut short"},
      {Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "WAV file without a format chunk"},
  };
  for (const auto& [bytes, why] : cases) {
    const WavDecodeResult result = decode_wav(bytes);
    EXPECT_FALSE(result.wav) << why;
    // Compares only the beginning, so the decoder may add details after the expected text.
    EXPECT_EQ(result.error.substr(0, why.size()), why);
  }
}

// Multiplies by a cosine and a sine and joins both sums with hypot, so a phase shift from
// resampling does not matter. A sine of amplitude 0.5 averages 0.25 against its match, hence the
// factor 2. The first and last quarter are left out; `samples` must not be empty, or the division
// is 0 / 0.
double tone_amplitude(const std::vector<float>& samples, int rate, double frequency) {
  // The tone's component by correlation, away from the edges.
  double re = 0;
  double im = 0;
  const std::size_t skip = samples.size() / 4;
  for (std::size_t i = skip; i < samples.size() - skip; ++i) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(samples.size() - 2 * skip);
}

// A sine of amplitude 0.5 starting at phase zero, the level the resampling cases expect back.
std::vector<float> tone(int rate, double frequency, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(
        0.5 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

TEST(WavDecode, ResamplingKeepsSpeechBandTonesAndDropsWhatCannotBeHeld) {
  struct Case {
    int from;
    int to;
    double frequency;
    double expected_amplitude;
  };
  const std::vector<Case> cases = {
      {48000, 16000, 1000.0, 0.5},  // speech band: kept at its level
      {44100, 16000, 3000.0, 0.5},
      {8000, 16000, 1000.0, 0.5},    // up-sampling keeps it too
      {48000, 16000, 12000.0, 0.0},  // above the new Nyquist frequency: must not fold into the band
  };
  for (const Case& c : cases) {
    // One second of input, so the output must hold exactly `to` samples.
    const std::vector<float> out = resample(tone(c.from, c.frequency, 1.0), c.from, c.to);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(c.to)) << c.from << " -> " << c.to;
    EXPECT_NEAR(tone_amplitude(out, c.to, c.frequency), c.expected_amplitude, 0.02)
        << c.frequency << " Hz from " << c.from;
    // What 12 kHz would fold onto at 16 kHz.
    if (c.expected_amplitude == 0.0) {
      // 16000 - 12000 = 4000 Hz. Sampled at 16 kHz the two frequencies cannot be told apart, so
      // this holds the same leakage to a tighter limit.
      EXPECT_LT(tone_amplitude(out, c.to, c.to - c.frequency), 0.01);
    }
  }
}

}  // namespace
}  // namespace tovira
