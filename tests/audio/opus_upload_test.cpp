// The upload's Ogg Opus: encoded while the recording grows, completed from the recorder's WAV at
// the release, and a whole, well-formed stream of exactly the recording's length.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/live_encoder.h"
#include "audio/opus_stream.h"
#include "audio/wav.h"

namespace tovira::testing {
namespace {

constexpr int RATE = 16000;

std::vector<float> tone(std::size_t frames, std::size_t first = 0) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / RATE;
    samples[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                                    0.1 * std::sin(2.0 * std::numbers::pi * 1330.0 * t));
  }
  return samples;
}

// What an Ogg Opus file says of itself: the encoder's delay and the last page's position, both
// in 48 kHz samples, so the length it decodes to is (granule - pre_skip) / 48000 seconds.
struct OggOpusFacts {
  bool opus_head = false;
  bool ends_stream = false;  // the last page carries the end-of-stream flag
  std::uint16_t pre_skip = 0;
  std::int64_t granule = 0;
  [[nodiscard]] double seconds() const { return static_cast<double>(granule - pre_skip) / 48000; }
};

OggOpusFacts read_ogg_opus(const std::vector<std::uint8_t>& bytes) {
  OggOpusFacts facts;
  const std::string text(bytes.begin(), bytes.end());
  const auto head = text.find("OpusHead");
  if (!text.starts_with("OggS") || head == std::string::npos || head + 12 > text.size()) {
    return facts;
  }
  facts.opus_head = true;
  std::memcpy(&facts.pre_skip, text.data() + head + 10, 2);
  const auto last = text.rfind("OggS");
  facts.ends_stream = (static_cast<unsigned char>(text[last + 5]) & 0x04U) != 0;
  std::memcpy(&facts.granule, text.data() + last + 6, 8);
  return facts;
}

// A recording that grows as a microphone would, read as the recorder's copy_frames_since gives
// it; idle (no frames) once stopped, as the recorder is by the time the encoder finishes.
class GrowingRecording {
 public:
  void add(std::size_t frames) {
    const std::lock_guard lock(mutex_);
    const auto more = tone(frames, samples_.size());
    samples_.insert(samples_.end(), more.begin(), more.end());
  }
  void stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  std::size_t copy_since(std::size_t first, std::vector<float>& out) {
    const std::lock_guard lock(mutex_);
    out.clear();
    if (stopped_) {
      return 0;
    }
    if (first < samples_.size()) {
      out.assign(samples_.begin() + static_cast<std::ptrdiff_t>(first), samples_.end());
    }
    return samples_.size();
  }
  WavBytes wav() {
    const std::lock_guard lock(mutex_);
    return encode_wav(samples_.data(), samples_.size(), 1, RATE);
  }

 private:
  std::mutex mutex_;
  std::vector<float> samples_;
  bool stopped_ = false;
};

LiveEncoder::Options options_for(GrowingRecording& recording) {
  return {
      .source = [&recording](std::size_t first,
                             std::vector<float>& out) { return recording.copy_since(first, out); },
      .sample_rate = RATE,
      .channels = 1,
      .period = 0.01};
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(OpusStream, AWholeRecordingBecomesAnOggOpusFileOfItsLength) {
  const auto samples = tone(RATE * 3 / 2);
  const WavBytes wav = encode_wav(samples.data(), samples.size(), 1, RATE);
  const auto opus = encode_wav_as_opus(wav);
  ASSERT_TRUE(opus);
  const OggOpusFacts facts = read_ogg_opus(*opus);
  ASSERT_TRUE(facts.opus_head);
  EXPECT_TRUE(facts.ends_stream);
  EXPECT_DOUBLE_EQ(facts.seconds(), 1.5);
  // 24 kbit/s is about 3 kB a second, the WAV 32.
  EXPECT_LT(opus->size(), wav.size() / 6);
  EXPECT_FALSE(encode_wav_as_opus(WavBytes{1, 2, 3}));
}

TEST(LiveEncoder, EncodesWhileRecordingAndFinishesFromTheWav) {
  GrowingRecording recording;
  LiveEncoder encoder(options_for(recording));
  encoder.begin();
  recording.add(RATE);
  ASSERT_TRUE(wait_until([&] { return encoder.encoded_frames() == RATE; }))
      << "nothing was encoded while recording: " << encoder.encoded_frames();
  // The last frames arrive just before the stop: only the WAV still holds them.
  constexpr std::size_t TAIL = RATE / 4 + 7;
  recording.add(TAIL);
  recording.stop();
  const auto opus = encoder.finish(recording.wav());
  ASSERT_TRUE(opus);
  const OggOpusFacts facts = read_ogg_opus(*opus);
  ASSERT_TRUE(facts.opus_head);
  EXPECT_TRUE(facts.ends_stream);
  EXPECT_DOUBLE_EQ(facts.seconds(), static_cast<double>(RATE + TAIL) / RATE);
}

TEST(LiveEncoder, NothingWithoutABeginAfterADiscardOrForAWavNotItsOwn) {
  GrowingRecording recording;
  LiveEncoder encoder(options_for(recording));
  recording.add(RATE / 2);
  EXPECT_FALSE(encoder.finish(recording.wav())) << "no begin";

  encoder.begin();
  ASSERT_TRUE(wait_until([&] { return encoder.encoded_frames() > 0; }));
  encoder.discard();
  EXPECT_FALSE(encoder.finish(recording.wav())) << "discarded";

  // A file shorter than what was encoded is another recording's: the WAV goes up instead.
  encoder.begin();
  ASSERT_TRUE(wait_until([&] { return encoder.encoded_frames() == RATE / 2; }));
  const auto short_samples = tone(RATE / 4);
  EXPECT_FALSE(encoder.finish(encode_wav(short_samples.data(), short_samples.size(), 1, RATE)));

  // The next recording starts from its first frame again.
  encoder.begin();
  recording.stop();
  const auto opus = encoder.finish(recording.wav());
  ASSERT_TRUE(opus);
  EXPECT_DOUBLE_EQ(read_ogg_opus(*opus).seconds(), 0.5);
}

}  // namespace
}  // namespace tovira::testing
