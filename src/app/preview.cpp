// Low-latency release mode: the live preview transcribed while the hotkey is held.
#include <algorithm>
#include <array>
#include <string>

#include "app/app.h"
#include "app/stitching.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

namespace {

// Applications where undo-and-paste cannot be trusted to replace the quick text: terminals,
// under their macOS names and their X11 class names.
constexpr std::array<std::string_view, 18> UNSAFE_REPLACE_APPS = {
    "Warp",           "iTerm",       "iTerm2",
    "kitty",          "Ghostty",     "Terminal",
    "Alacritty",      "XTerm",       "URxvt",
    "Gnome-terminal", "konsole",     "Xfce4-terminal",
    "Tilix",          "Terminator",  "org.wezfurlong.wezterm",
    "foot",           "st-256color", "com.mitchellh.ghostty"};

// A pass is skipped only when both values are below their limits: a peak of 0.02 with an RMS of
// 0.001 is still transcribed.
constexpr double SILENCE_PEAK = 0.012;
constexpr double SILENCE_RMS = 0.0015;
constexpr double SILENCE_POLL_SECONDS = 0.12;
constexpr double NO_AUDIO_POLL_SECONDS = 0.2;
constexpr double PASS_PAUSE_SECONDS = 0.4;
// The longer window applies until the preview holds 8 words, giving the first passes more context;
// after that a shorter one keeps each request small.
constexpr double FIRST_WINDOW_SECONDS = 4.0;
constexpr double LATER_WINDOW_SECONDS = 2.6;
constexpr std::size_t LATER_WINDOW_WORDS = 8;
constexpr std::size_t PROMPT_WORDS = 24;

std::optional<std::string> preview_prompt(const std::string& accumulated) {
  if (accumulated.empty()) {
    return std::nullopt;
  }
  const auto words = text::split_words(accumulated);
  // Keeps the tail, the words nearest to the coming audio: with 30 words it starts at index 6. The
  // comparison comes first because the unsigned subtraction would wrap for shorter texts.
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

}  // namespace

// The match is exact, including case, and a name not on the list counts as safe. Both callers here
// trim the name first.
bool VoiceToTextApp::_is_safe_app_for_undo_replace(const std::string& app_name) {
  return std::find(UNSAFE_REPLACE_APPS.begin(), UNSAFE_REPLACE_APPS.end(), app_name) ==
         UNSAFE_REPLACE_APPS.end();
}

bool VoiceToTextApp::_should_use_quick_insert_for_active_app() const {
  if (!_fast_insert_enabled.load()) {
    return false;
  }
  const std::string app = text::trim(_active_app.get().value_or(""));
  // An unresolved application does not block the quick insert. The later replacement asks for the
  // front application again and refuses if it still cannot be named.
  if (app.empty() || app == "Unknown") {
    return true;
  }
  if (_is_safe_app_for_undo_replace(app)) {
    return true;
  }
  log_line("[Quick] Disabled for unsafe replace app: " + app + " (using final-only paste)");
  return false;
}

void VoiceToTextApp::_start_preview_worker() {
  // The stop flag is shared by all runs, so clearing it below also clears it for an older worker
  // still waiting on a request. Its number retires that one: a start gives 3, a stop 4, the next
  // start 5, and the worker holding 3 leaves.
  const std::int64_t generation = ++_preview_generation;
  _preview_stop_event.store(false);
  _services.recorder->set_rolling_buffer_seconds(PREVIEW_ROLLING_SECONDS);
  _services.tasks->run_in_background([this, generation] { _run_preview_worker(generation); });
}

void VoiceToTextApp::_stop_preview_worker() {
  _preview_stop_event.store(true);
  ++_preview_generation;
}

std::string VoiceToTextApp::_get_partial_text() const {
  std::lock_guard lock(_partial_text_lock);
  return _partial_text;
}

void VoiceToTextApp::_set_partial_text(std::string_view partial) {
  // Trimmed before the lock is taken, so readers wait only for the move.
  std::string trimmed = text::trim(partial);
  std::lock_guard lock(_partial_text_lock);
  _partial_text = std::move(trimmed);
}

std::string VoiceToTextApp::_pick_fast_insert_text() const {
  return stitching::quick_insert_draft(_get_partial_text());
}

// Each pass takes the latest stretch of audio, transcribes it with the tail of the text so far as
// the prompt, merges the result and publishes it for _pick_fast_insert_text. The accumulated text
// is local, so a new run never continues the words of an earlier one.
void VoiceToTextApp::_run_preview_worker(std::int64_t generation) {
  const auto current = [&] { return _preview_generation.load() == generation; };
  std::string accumulated;
  while (!_preview_stop_event.load() && _state.load() == AppState::RECORDING) {
    if (!current()) {
      return;
    }
    const auto [rms, peak] = _services.recorder->get_level();
    if (peak < SILENCE_PEAK && rms < SILENCE_RMS) {
      sleep_seconds(SILENCE_POLL_SECONDS);
      // Going back to the loop condition means that a stop during silence is noticed after one
      // short poll.
      continue;
    }
    const double window = text::count_words(accumulated) < LATER_WINDOW_WORDS
                              ? FIRST_WINDOW_SECONDS
                              : LATER_WINDOW_SECONDS;
    const std::optional<WavBytes> wav_bytes = _services.recorder->get_recent_wav_bytes(window);
    if (!wav_bytes || wav_bytes->empty()) {
      sleep_seconds(NO_AUDIO_POLL_SECONDS);
      continue;
    }
    try {
      const std::string chunk =
          stitching::sanitize_preview_text(text::trim(_services.speech->transcribe_preview_chunk(
              *wav_bytes, _current_language.get(), preview_prompt(accumulated))));
      // A chunk that comes back after the release or for an older recording is discarded.
      if (_preview_stop_event.load() || !current()) {
        return;
      }
      // An empty chunk leaves the published text as it was, so a pass that hears nothing does not
      // erase earlier words.
      if (!chunk.empty()) {
        accumulated = stitching::bound_preview_text(stitching::merge_partial(accumulated, chunk));
        _set_partial_text(accumulated);
      }
    } catch (...) {
      // A failed preview request only costs this pass; the final transcription still follows.
    }
    // Placed after the catch so that failed passes wait as well; otherwise a failing service would
    // be asked again without a break.
    sleep_seconds(PASS_PAUSE_SECONDS);
  }
}

}  // namespace tovira
