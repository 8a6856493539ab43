#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/opus_stream.h"
#include "common/bytes.h"

namespace tovira {

// Encodes the recording for upload while the user speaks: a thread of its own visits the recorder
// every `period`, takes the frames captured since its last visit and encodes them, so that at the
// release only the last few frames are left. The audio thread never waits for it.
//
// The controller's thread calls begin() once the recording has started and finish() (or
// discard()) once it has stopped; begin() and discard() return at once, finish() encodes the last
// frames from the whole recording the recorder returned (its source is idle by then).
class LiveEncoder {
 public:
  // Interleaved samples of frames `first_frame` onwards of the current recording, into `out`;
  // returns the frames captured so far (AudioRecorder::copy_frames_since).
  using FrameSource = std::function<std::size_t(std::size_t first_frame, std::vector<float>& out)>;

  struct Options {
    FrameSource source;  // required
    int sample_rate = 16000;
    int channels = 1;
    double period = 0.05;  // seconds between visits
    int bitrate = OPUS_UPLOAD_BITRATE;
  };

  explicit LiveEncoder(Options options);
  ~LiveEncoder();
  LiveEncoder(const LiveEncoder&) = delete;
  LiveEncoder& operator=(const LiveEncoder&) = delete;

  void begin();
  // The Ogg Opus file of `whole` (the recording as the recorder returned it, 16-bit PCM WAV):
  // the frames encoded while recording and the rest from `whole`. Nothing without a begin() or
  // when encoding failed; the WAV is then the upload.
  std::optional<std::vector<std::uint8_t>> finish(const WavBytes& whole);
  void discard();

  // The current recording's Ogg bytes from `from` on, into `out`; returns how many there are
  // (none after finish() or discard()). Any thread.
  std::size_t copy_encoded(std::size_t from, std::vector<std::uint8_t>& out) const;

  // Frames encoded so far of the current recording (tests, benchmarks).
  [[nodiscard]] std::size_t encoded_frames() const;

 private:
  void run();
  // Encodes what the source holds beyond what is encoded; needs mutex_.
  void catch_up();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::unique_ptr<OpusStream> stream_;  // the current recording's; guarded by mutex_
  std::vector<float> scratch_;          // guarded by mutex_
  std::vector<float> mono_;             // guarded by mutex_
  std::thread thread_;
};

}  // namespace tovira
