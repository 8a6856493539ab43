// The endings of a dictation that failed or heard nothing: ERROR, "Basso", the notification,
// the history entry and the timer back to IDLE.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/dictation_controller.h"
#include "app/dictation_notices.h"
#include "app/error_text.h"
#include "app/feedback.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

namespace {

constexpr const char* RETRY_HINT =
    "\nThe recording is kept: choose \"Retry Last Failed\" in the menu to send it again.";
constexpr const char* HELD_HINT =
    "\nThe recording could not be saved to disk; it is held until Tovira quits: choose \"Retry "
    "Last Failed\" in the menu to send it again.";

}  // namespace

std::string DictationController::recording_hint(HistoryEntry& entry) noexcept {
  if (entry.audio_path.empty() || !services_.recordings) {
    return {};
  }
  try {
    const RecordingStore::Kept kept = services_.recordings->kept(entry.audio_path);
    tell_recordings_trouble(kept.problem);
    switch (kept.where) {
      case RecordingStore::Kept::Where::DISK:
        return RETRY_HINT;
      case RecordingStore::Kept::Where::MEMORY:
        return HELD_HINT;
      case RecordingStore::Kept::Where::PARTIAL:
        return "\nOnly " + seconds_text(kept.seconds) +
               " of the recording could be saved: \"Retry Last Failed\" can send that part.";
      case RecordingStore::Kept::Where::NOWHERE:
        break;
    }
  } catch (...) {
    log_line("[Warn] Could not tell where the recording is: " +
             error_text(std::current_exception()));
  }
  entry.audio_path.clear();
  return "\nThe recording could not be kept.";
}

void DictationController::tell_recordings_trouble(const std::string& problem) noexcept {
  if (problem.empty() || told_recordings_trouble_.exchange(true)) {
    return;
  }
  log_line("[Recordings] Cannot be kept on disk: " + problem);
  notify(*services_.desktop, "Tovira",
         "Recordings cannot be kept on disk (" + problem +
             "). A failed dictation's recording is held only until Tovira quits.");
}

void DictationController::check_recording_kept(const std::string& audio_path) noexcept {
  if (audio_path.empty() || !services_.recordings || told_recordings_trouble_.load()) {
    return;
  }
  try {
    tell_recordings_trouble(services_.recordings->kept(audio_path).problem);
  } catch (...) {
    log_line("[Warn] Could not tell where the recording is: " +
             error_text(std::current_exception()));
  }
}

void DictationController::recover() {
  try {
    dictation_.set_state(AppState::ERROR);
  } catch (...) {
    dictation_.store_state(AppState::ERROR);
  }
  play(*services_.desktop, "Basso");
  schedule_return_to_idle();
}

void DictationController::schedule_return_to_idle() {
  // A press may have started a new hold meanwhile, or a newer failure its own timer: then this
  // timer has nothing to end.
  const std::uint64_t error = ++errors_;
  const auto back_to_idle = [this, error] {
    if (errors_.load() == error) {
      dictation_.replace_state(AppState::ERROR, AppState::IDLE);
    }
  };
  try {
    services_.tasks->run_after(ERROR_RECOVERY_SECONDS, back_to_idle);
  } catch (...) {
    // No timer thread: give the hotkey back at once rather than never.
    log_line("[Warn] Could not start the error timer: " + error_text(std::current_exception()));
    try {
      back_to_idle();
    } catch (...) {
      dictation_.store_state(AppState::IDLE);
    }
  }
}

void DictationController::refinement_failed(const std::string& why) noexcept {
  if (refinement_failure_told_.exchange(true)) {
    return;
  }
  try {
    notify(*services_.desktop, NOTICE_TITLE,
           "Refinement is unavailable (" + text::shortened(why, 60) +
               "): the text is pasted as transcribed. This is said once; turn \"Refine text\" off "
               "in the menu to stop trying.");
  } catch (...) {  // the log has the failure
  }
}

void DictationController::fail(HistoryEntry& entry, const std::string& shown,
                               const std::string& reason) noexcept {
  entry.outcome = DictationOutcome::failed;
  entry.reason = reason;
  const std::string hint = recording_hint(entry);
  // The overlay and the tooltip have room for the cause only, not for what failed.
  static const std::string lead = "Transcription failed: ";
  dictation_.set_failure(shown.starts_with(lead) ? shown.substr(lead.size()) : shown);
  // The entry and the overlay first: from ERROR on, a press may start the next dictation.
  remember(entry);
  try {
    dictation_.set_hud_phase(HudState::ERROR);
  } catch (...) {
  }
  recover();
  if (!key_refused(reason)) {
    notify(*services_.desktop, NOTICE_TITLE, shown + hint);
  } else if (!services_.settings_ui) {
    notify(*services_.desktop, NOTICE_TITLE, shown + KEY_HINT + hint);
  } else {
    // The button, where there is one, says where to go; the words stand in for it elsewhere.
    notify(*services_.desktop, NOTICE_TITLE, shown + hint,
           {OPEN_SETTINGS, shown + KEY_HINT + hint, [ui = std::weak_ptr(services_.settings_ui)] {
              if (const auto window = ui.lock()) {
                window->open("api_key");
              }
            }});
  }
}

void DictationController::nothing_heard(HistoryEntry entry, const std::string& message,
                                        const std::string& reason) noexcept {
  entry.outcome = DictationOutcome::nothing_heard;
  entry.reason = reason;
  remember(entry);
  dictation_.set_failure(message);
  try {
    dictation_.set_hud_phase(HudState::ERROR);
  } catch (...) {
  }
  recover();
  notify(*services_.desktop, NOTICE_TITLE, message);
}

}  // namespace tovira
