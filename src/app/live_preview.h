#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/dictation_state.h"
#include "app/services.h"

namespace tovira {

// Low-latency release mode's live preview: while the hotkey is held, a worker transcribes the
// recent audio again and again and stitches the pieces into the partial text, from which the
// release takes the draft for the quick insert.
//
// A worker belongs to one generation; starting or stopping moves the generation on, so an
// outdated worker ends at its next check and its late answers are dropped.
class LivePreview {
 public:
  static constexpr double ROLLING_SECONDS = 8.0;

  LivePreview(DictationState& dictation, const AppServices& services);

  // Starts a worker for the recording that just began (on a background task).
  void start();
  // Outdates the running worker; it ends at its next check.
  void stop();
  // Stops the worker and forgets the recording's preview: the hold then ends as an ordinary
  // dictation.
  void cancel();

  [[nodiscard]] std::string partial_text() const;
  void set_partial_text(std::string_view partial);
  // Words heard by another source than the worker (a realtime session), shown as they will be
  // pasted: with the dictation's spoken punctuation and replacements. From any thread.
  void show_heard(std::string_view words);
  // The draft for the quick insert, "" when the preview is too short.
  [[nodiscard]] std::string draft() const;

  // Whether the recording in progress may end with a quick insert.
  void allow_quick_insert(bool allowed) { allow_quick_insert_this_recording_.store(allowed); }
  [[nodiscard]] bool quick_insert_allowed() const {
    return allow_quick_insert_this_recording_.load();
  }

  // Told of each new partial text, on the worker; set before the first start.
  void set_on_partial(std::function<void(const std::string&)> on_partial) {
    on_partial_ = std::move(on_partial);
  }

  [[nodiscard]] std::int64_t generation() const { return generation_.load(); }
  [[nodiscard]] bool stop_requested() const { return stop_event_.load(); }

  // The worker's loop; returns when its generation is outdated, it is stopped or the state
  // leaves RECORDING. Never throws: a failure ends the worker with one line on the log.
  void run(std::int64_t generation);

 private:
  void loop(std::int64_t generation);

  DictationState& dictation_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<SpeechService> speech_;
  std::shared_ptr<Tasks> tasks_;

  std::function<void(const std::string&)> on_partial_;
  std::atomic<bool> allow_quick_insert_this_recording_{false};
  std::atomic<bool> stop_event_{false};
  std::atomic<std::int64_t> generation_{0};
  mutable std::mutex partial_text_lock_;
  std::string partial_text_;  // under partial_text_lock_, always trimmed
};

}  // namespace tovira
