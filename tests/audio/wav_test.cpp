/*
 * Holds the WAV encoder to exact bytes: whole files are checked at header offsets and in their
 * data, single samples through to_pcm16, and WavEncoder directly for its checks on the announced
 * sample count. The expected sizes are 44 header bytes plus two bytes per sample.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tovira {
namespace {

TEST(WavTest, HeaderOfTwentyBlocksOf800FramesIsCanonicalByteForByte) {
  const std::vector<float> samples(20 * 800, 0.0F);
  const WavBytes wav = encode_wav(samples.data(), samples.size(), 1, 16000);

  // 16000 mono samples make 32000 data bytes plus 44. The RIFF size leaves out its first eight
  // bytes: 32036, or 0x7D24, low byte first.
  ASSERT_EQ(wav.size(), 32044U);
  const std::vector<std::uint8_t> expected = {
      'R',  'I',  'F',  'F',  0x24, 0x7D, 0x00, 0x00,  // 32036
      'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',   //
      0x10, 0x00, 0x00, 0x00,                          // format chunk size 16
      0x01, 0x00, 0x01, 0x00,                          // PCM, one channel
      0x80, 0x3E, 0x00, 0x00,                          // 16000 Hz
      0x00, 0x7D, 0x00, 0x00,                          // 32000 bytes per second
      0x02, 0x00, 0x10, 0x00,                          // block align 2, 16 bits
      'd',  'a',  't',  'a',  0x00, 0x7D, 0x00, 0x00,  // 32000 data bytes
  };
  EXPECT_EQ(std::vector<std::uint8_t>(wav.begin(), wav.begin() + 44), expected);
}

TEST(WavTest, StereoHeaderCountsBothChannels) {
  const std::vector<float> samples(2 * 10, 0.25F);
  const WavBytes wav = encode_wav(samples.data(), samples.size(), 2, 16000);
  ASSERT_EQ(wav.size(), 44U + 40U);
  EXPECT_EQ(wav[22], 2);                       // channels
  EXPECT_EQ(wav[28] | (wav[29] << 8), 64000);  // byte rate, low 16 bits (0xFA00)
  EXPECT_EQ(wav[32], 4);                       // block align
}

TEST(WavTest, SamplesConvertByTruncationAndSaturate) {
  struct Case {
    float sample;
    std::int16_t pcm;
  };
  // Scaling is by 32767, truncated toward zero: 0.5 gives 16383.5, so 16383. Saturation follows
  // scaling: -1.00002 gives about -32767.7 and truncates to -32767, while -1.0001 gives about
  // -32770.3 and stops at -32768.
  const Case cases[] = {
      {1.0F, 32767},
      {-1.0F, -32767},
      {0.5F, 16383},
      {-0.5F, -16383},
      {0.0F, 0},
      {-0.0F, 0},
      {0.99999F, 32766},
      {-0.99999F, -32766},
      {1e-6F, 0},
      {1.5F, 32767},
      {-1.5F, -32768},
      {-1.00002F, -32767},
      {-1.0001F, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_pcm16(c.sample), c.pcm) << "sample " << c.sample;
}

TEST(WavTest, DataIsLittleEndianInOrder) {
  const std::vector<float> samples = {0.5F, -0.5F, 1.0F};
  const WavBytes wav = encode_wav(samples.data(), samples.size(), 1, 16000);
  ASSERT_EQ(wav.size(), 50U);
  const std::vector<std::uint8_t> data(wav.begin() + 44, wav.end());
  // 16383 is 0x3FFF, -16383 is 0xC001 and 32767 is 0x7FFF.
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0xFF, 0x3F, 0x01, 0xC0, 0xFF, 0x7F}));
}

TEST(WavTest, EncoderRefusesASampleCountOtherThanAnnounced) {
  const std::vector<float> samples(4, 0.1F);
  WavEncoder short_of_samples(4, 1, 16000);
  short_of_samples.add(samples.data(), 3);
  EXPECT_THROW(short_of_samples.finish(), std::logic_error);

  WavEncoder too_many(2, 1, 16000);
  EXPECT_THROW(too_many.add(samples.data(), 3), std::logic_error);

  // 2^31 samples of two bytes make 2^32 data bytes, one more than a 32-bit size field can hold.
  EXPECT_THROW(WavEncoder(std::size_t{1} << 31U, 1, 16000), std::length_error);
}

}  // namespace
}  // namespace tovira
