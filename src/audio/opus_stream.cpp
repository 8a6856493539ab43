/*
 * Wraps libopusenc so that an Ogg Opus file grows in memory as samples are appended. The library
 * hands finished pages to a write callback that adds them to the stream's byte vector, which can
 * be read before the end. The first error is kept as text, and from then on append() and finish()
 * do nothing.
 */
#include "audio/opus_stream.h"

#include <opus.h>
#include <opusenc.h>

#include <algorithm>
#include <limits>

#include "audio/wav_decode.h"

namespace tovira {

struct OpusStream::Encoder {
  OggOpusComments* comments = nullptr;
  OggOpusEnc* encoder = nullptr;
  // The encoder was created with the comments, so it goes first; either may be null after a failed
  // construction.
  ~Encoder() {
    if (encoder != nullptr) {
      ope_encoder_destroy(encoder);
    }
    if (comments != nullptr) {
      ope_comments_destroy(comments);
    }
  }
};

namespace {

int on_write(void* user, const unsigned char* data, opus_int32 length) {
  auto& bytes = *static_cast<std::vector<std::uint8_t>*>(user);
  // The data belongs to the library and is copied here; returning 0 reports success.
  bytes.insert(bytes.end(), data, data + length);
  return 0;
}

// The bytes stay with the stream, so there is nothing to release.
int on_close(void* /*user*/) {
  return 0;
}

}  // namespace

OpusStream::OpusStream(int sample_rate, int bitrate) : encoder_(std::make_unique<Encoder>()) {
  const OpusEncCallbacks callbacks{on_write, on_close};
  encoder_->comments = ope_comments_create();
  int error = OPE_OK;
  if (encoder_->comments != nullptr) {
    // The library keeps the address of bytes_ for its callbacks, so the stream must stay where it
    // was built. The 1 is the channel count: callers mix to mono first.
    encoder_->encoder = ope_encoder_create_callbacks(&callbacks, &bytes_, encoder_->comments,
                                                     sample_rate, 1, 0, &error);
  }
  if (encoder_->encoder == nullptr) {
    failure_ = std::string("Opus encoder not made: ") +
               (encoder_->comments == nullptr ? "out of memory" : ope_strerror(error));
    return;
  }
  // Speech, and no padding reserved for tags nobody will add. libopusenc holds up to two seconds
  // back by default to choose frame sizes; held back, they would be encoded at the release.
  ope_encoder_ctl(encoder_->encoder, OPE_SET_DECISION_DELAY(0));
  ope_encoder_ctl(encoder_->encoder, OPUS_SET_BITRATE(bitrate));
  ope_encoder_ctl(encoder_->encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  ope_encoder_ctl(encoder_->encoder, OPE_SET_COMMENT_PADDING(0));
}

OpusStream::~OpusStream() = default;

void OpusStream::append(std::span<const float> mono) {
  if (!ok() || mono.empty()) {
    return;
  }
  // libopusenc takes an int count per call.
  constexpr std::size_t MAX_CALL = std::numeric_limits<int>::max() / 2;
  for (std::size_t at = 0; at < mono.size(); at += MAX_CALL) {
    const std::size_t count = std::min(MAX_CALL, mono.size() - at);
    const int result =
        ope_encoder_write_float(encoder_->encoder, mono.data() + at, static_cast<int>(count));
    if (result != OPE_OK) {
      failure_ = std::string("Opus encoding failed: ") + ope_strerror(result);
      return;
    }
  }
  // Counted once the whole block is accepted, in input frames at the caller's rate, so the count
  // can serve as a position in the recording.
  frames_ += mono.size();
}

std::optional<std::vector<std::uint8_t>> OpusStream::finish() {
  if (!ok()) {
    return std::nullopt;
  }
  // Draining pushes the remaining pages through on_write, so bytes_ is complete before it is moved
  // out.
  const int result = ope_encoder_drain(encoder_->encoder);
  if (result != OPE_OK) {
    failure_ = std::string("Opus encoding failed: ") + ope_strerror(result);
    return std::nullopt;
  }
  return std::move(bytes_);
}

std::optional<std::vector<std::uint8_t>> encode_wav_as_opus(const WavBytes& wav) {
  const WavDecodeResult decoded = decode_wav(wav);
  // An unreadable WAV ends here, before an encoder is made.
  if (!decoded.wav) {
    return std::nullopt;
  }
  OpusStream stream(decoded.wav->sample_rate);
  stream.append(decoded.wav->samples);
  return stream.finish();
}

}  // namespace tovira
