#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "realtime/transcript_items.h"

class QThread;

// A realtime transcription session over WebSocket: the recording goes to the service while the
// user speaks, its words come back as they are recognised, and at the release only the last
// moment of audio and the commit are left to send.
namespace tovira::realtime {

// Where one dictation's session goes and what it asks for.
struct SessionRequest {
  std::string url;      // ws:// or wss://, with its query (see realtime_events.h session_url)
  std::string api_key;  // sent as the bearer token; empty: none
  std::string model;
  std::string language;  // empty or "auto": the service decides
};

// One session per dictation at a time, on a thread of its own with its own event loop; every call
// returns at once except transcribe(), which waits for the final transcript.
class RealtimeSession {
 public:
  // Interleaved samples of the current recording from `first_frame` on, into `out`; returns the
  // frames captured so far (Recorder::copy_frames_since).
  using FrameSource = std::function<std::size_t(std::size_t first_frame, std::vector<float>& out)>;

  struct Options {
    FrameSource source;  // required
    int sample_rate = 16000;
    int channels = 1;
    double period = 0.05;          // seconds between visits to the source
    double connect_timeout = 5.0;  // seconds for the connection and its handshake
    // Seconds from the commit to the final transcript, and as much more per second of audio: a
    // service that transcribes only at the commit takes longer for a long recording.
    double answer_timeout = 15.0;
    double answer_timeout_per_second = 0.25;
    // The words so far, on the session's thread; must not block.
    std::function<void(const std::string&)> on_partial{};
  };

  explicit RealtimeSession(Options options);
  ~RealtimeSession();
  RealtimeSession(const RealtimeSession&) = delete;
  RealtimeSession& operator=(const RealtimeSession&) = delete;

  // Opens the session for the recording that just began (an older one is dropped).
  void begin(SessionRequest request);
  // The recording has stopped: sends what the source has not given from `whole` (its WAV).
  void finish(const WavBytes& whole);
  // Ends the session without a transcript.
  void discard();

  // Whether a finished recording's session waits for its transcribe(): once per begin().
  [[nodiscard]] bool ready_to_transcribe() const;
  // Commits the audio (with `language` and `prompt` when they differ from the session's) and
  // waits for the final transcript. Throws TranscriptionError with the reason when the session
  // failed, was refused, closed, gave no answer in time or `cancel` was set.
  std::string transcribe(const std::string& language, const std::string& prompt,
                         const std::atomic<bool>* cancel = nullptr);

 private:
  class Worker;
  enum class Phase { IDLE, CONNECTING, OPEN, COMMITTED, DONE, FAILED };

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0;
    Phase phase = Phase::IDLE;
    bool finished = false;  // the recording has stopped
    bool claimed = false;   // a transcribe() has taken this session
    double seconds = 0.0;   // of the finished recording
    std::string failure;
    std::string final_text;
    TranscriptItems items;
  };

  // Runs `work` on the session's thread.
  void post(std::function<void()> work);
  // The same, returning once it has run.
  void run_and_wait(const std::function<void()>& work);

  Options options_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<QThread> thread_;
  Worker* worker_ = nullptr;  // lives on thread_, deleted when it ends
};

}  // namespace tovira::realtime
