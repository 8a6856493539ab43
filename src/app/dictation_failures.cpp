// The endings of a dictation that failed or heard nothing: ERROR, "Basso", the notification,
// the history entry and the timer back to IDLE.
#include <exception>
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

}  // namespace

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
  try {
    services_.tasks->run_after(ERROR_RECOVERY_SECONDS,
                               [this] { dictation_.set_state(AppState::IDLE); });
  } catch (...) {
    // No timer thread: give the hotkey back at once rather than never.
    log_line("[Warn] Could not start the error timer: " + error_text(std::current_exception()));
    try {
      dictation_.set_state(AppState::IDLE);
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
           "Refinement is unavailable (" + text::whole_words(why, 60) +
               "): the text is pasted as transcribed. This is said once; turn \"Refine text\" off "
               "in the menu to stop trying.");
  } catch (...) {  // the log has the failure
  }
}

void DictationController::fail(HistoryEntry& entry, const std::string& shown,
                               const std::string& reason) noexcept {
  entry.outcome = DictationOutcome::failed;
  entry.reason = reason;
  // The overlay and the tooltip have room for the cause only, not for what failed.
  static const std::string lead = "Transcription failed: ";
  dictation_.set_failure(shown.starts_with(lead) ? shown.substr(lead.size()) : shown);
  recover();
  notify(*services_.desktop, NOTICE_TITLE, shown + (entry.audio_path.empty() ? "" : RETRY_HINT));
  try {
    dictation_.set_hud_phase(HudState::ERROR);
  } catch (...) {
  }
  remember(entry);
}

void DictationController::nothing_heard(HistoryEntry entry, const std::string& message,
                                        const std::string& reason) noexcept {
  try {
    dictation_.set_state(AppState::ERROR);
  } catch (...) {
    dictation_.store_state(AppState::ERROR);
  }
  dictation_.set_failure(message);
  play(*services_.desktop, "Basso");
  notify(*services_.desktop, NOTICE_TITLE, message);
  schedule_return_to_idle();
  try {
    dictation_.set_hud_phase(HudState::ERROR);
  } catch (...) {
  }
  entry.outcome = DictationOutcome::nothing_heard;
  entry.reason = reason;
  remember(entry);
}

}  // namespace tovira
