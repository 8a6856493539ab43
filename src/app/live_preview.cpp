// Low-latency release mode: the live preview transcribed while the hotkey is held.
#include "app/live_preview.h"

#include <string>

#include "app/audio_energy.h"
#include "app/error_text.h"
#include "app/stitching.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

namespace {

// Each pass checks that the worker is still wanted, skips silence, transcribes a short window of
// recent audio and merges the answer into the accumulated text. That text is published under a
// lock for draft() and also steers the next pass, as its prompt and as the measure for the
// window's length. The stop flag and the generation are shared between the worker and the thread
// that starts or stops it.
constexpr double SILENCE_POLL_SECONDS = 0.12;
constexpr double NO_AUDIO_POLL_SECONDS = 0.2;
constexpr double PASS_PAUSE_SECONDS = 0.4;
constexpr double FIRST_WINDOW_SECONDS = 4.0;
constexpr double LATER_WINDOW_SECONDS = 2.6;
constexpr std::size_t LATER_WINDOW_WORDS = 8;
constexpr std::size_t PROMPT_WORDS = 24;

std::optional<std::string> recent_words(const std::string& accumulated) {
  if (accumulated.empty()) {
    return std::nullopt;
  }
  const auto words = text::split_words(accumulated);
  const std::size_t first = words.size() > PROMPT_WORDS ? words.size() - PROMPT_WORDS : 0;
  std::string prompt;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!prompt.empty()) {
      prompt += ' ';
    }
    prompt += words[i];
  }
  return prompt;
}

// The vocabulary first, then the words heard so far.
std::optional<std::string> preview_prompt(const std::string& vocabulary,
                                          const std::string& accumulated) {
  std::optional<std::string> recent = recent_words(accumulated);
  if (vocabulary.empty()) {
    return recent;
  }
  return recent ? vocabulary + ". " + *recent : vocabulary;
}

}  // namespace

LivePreview::LivePreview(DictationState& dictation, const AppServices& services)
    : dictation_(dictation),
      recorder_(services.recorder),
      speech_(services.speech),
      tasks_(services.tasks) {}

void LivePreview::start() {
  // Moved on before the stop flag is cleared; otherwise a worker from the previous recording could
  // see a cleared flag with its own generation still current and carry on.
  const std::int64_t generation = ++generation_;
  stop_event_.store(false);
  recorder_->set_rolling_buffer_seconds(ROLLING_SECONDS);
  tasks_->run_in_background([this, generation] { run(generation); });
}

void LivePreview::stop() {
  stop_event_.store(true);
  // The flag alone would not do: the next start() clears it, and a worker still waiting for an
  // answer would then miss the stop.
  ++generation_;
}

void LivePreview::cancel() {
  stop();
  set_partial_text("");
  allow_quick_insert(false);
}

std::string LivePreview::partial_text() const {
  std::lock_guard lock(partial_text_lock_);
  return partial_text_;
}

void LivePreview::set_partial_text(std::string_view partial) {
  std::string trimmed = text::trim(partial);
  std::lock_guard lock(partial_text_lock_);
  partial_text_ = std::move(trimmed);
}

void LivePreview::show_heard(std::string_view words) {
  set_partial_text(dictation_.wording()->rewrite(words, dictation_.dictation_language()));
}

std::string LivePreview::draft() const {
  return stitching::quick_insert_draft(partial_text());
}

void LivePreview::run(std::int64_t generation) {
  try {
    loop(generation);
  } catch (...) {
    // A worker that ends on its own leaves no preview behind: the hold ends as an ordinary
    // dictation.
    log_line("[Preview] Worker stopped: " + error_text(std::current_exception()));
    // Only the current worker may clear up; an outdated one would wipe the preview of the
    // recording that followed.
    if (generation_.load() == generation) {
      set_partial_text("");
      allow_quick_insert(false);
    }
  }
}

void LivePreview::loop(std::int64_t generation) {
  const auto current = [&] { return generation_.load() == generation; };
  // Chosen at the press, before this worker started.
  const auto chosen = dictation_.wording();
  const std::string language = dictation_.dictation_language();
  std::string accumulated;
  while (!stop_event_.load() && dictation_.state() == AppState::RECORDING) {
    if (!current()) {
      return;
    }
    const auto [rms, peak] = recorder_->get_level();
    if (peak < SILENCE_PEAK && rms < SILENCE_RMS) {
      sleep_seconds(SILENCE_POLL_SECONDS);
      continue;
    }
    const double window = text::count_words(accumulated) < LATER_WINDOW_WORDS
                              ? FIRST_WINDOW_SECONDS
                              : LATER_WINDOW_SECONDS;
    const std::optional<WavBytes> wav_bytes = recorder_->get_recent_wav_bytes(window);
    if (!wav_bytes || wav_bytes->empty()) {
      sleep_seconds(NO_AUDIO_POLL_SECONDS);
      continue;
    }
    try {
      const std::string chunk =
          stitching::sanitize_preview_text(text::trim(speech_->transcribe_preview_chunk(
              *wav_bytes, language, preview_prompt(chosen->prompt, accumulated))));
      // A chunk that comes back after the release or for an older recording is discarded.
      if (stop_event_.load() || !current()) {
        return;
      }
      if (!chunk.empty()) {
        accumulated = stitching::bound_preview_text(stitching::merge_partial(accumulated, chunk));
        // The live words as they will be pasted; the stitching goes on on what was heard.
        set_partial_text(chosen->rewrite(accumulated, language));
        if (on_partial_) {
          on_partial_(partial_text());
        }
      }
    } catch (...) {
      // A failed preview request only costs this pass; the final transcription still follows.
    }
    sleep_seconds(PASS_PAUSE_SECONDS);
  }
}

}  // namespace tovira
