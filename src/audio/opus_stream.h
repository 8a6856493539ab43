#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

// Ogg Opus for uploads: speech at a twelfth of the WAV's size, so a slow uplink carries the
// recording in a fraction of the time. The kept recording on disk stays the lossless WAV.
namespace tovira {

// Mono speech at 24 kbit/s: about 3 kB per second against the WAV's 32.
inline constexpr int OPUS_UPLOAD_BITRATE = 24000;

// One Ogg Opus stream written block by block into memory; the bytes are whole once finished.
class OpusStream {
 public:
  // `sample_rate` of the samples given to append (libopusenc resamples as it needs).
  explicit OpusStream(int sample_rate, int bitrate = OPUS_UPLOAD_BITRATE);
  ~OpusStream();
  OpusStream(const OpusStream&) = delete;
  OpusStream& operator=(const OpusStream&) = delete;

  // False when the encoder could not be made or refused a block; the stream is then unusable.
  [[nodiscard]] bool ok() const { return failure_.empty(); }
  [[nodiscard]] const std::string& failure() const { return failure_; }
  // Encodes mono samples in [-1, 1].
  void append(std::span<const float> mono);
  // Encodes what is still buffered and ends the stream; the file, or nothing after a failure.
  std::optional<std::vector<std::uint8_t>> finish();
  [[nodiscard]] std::size_t frames() const { return frames_; }
  // The Ogg pages written so far: a prefix of the finished file.
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  struct Encoder;
  std::unique_ptr<Encoder> encoder_;
  std::vector<std::uint8_t> bytes_;
  std::size_t frames_ = 0;
  std::string failure_;
};

// A whole WAV file as Ogg Opus (mixed to mono at its own rate); nothing when it cannot be read or
// encoded.
std::optional<std::vector<std::uint8_t>> encode_wav_as_opus(const WavBytes& wav);

}  // namespace tovira
