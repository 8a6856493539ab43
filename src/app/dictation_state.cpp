/*
 * Changes the shared dictation state and passes each change on to the shell, the log and the
 * change hook. The state is an atomic stored before it is shown, so an error in showing it cannot
 * undo it. The overlay's phase, hold time and text change together under one lock, and
 * hud_record() copies them under the same lock.
 */
#include "app/dictation_state.h"

#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

void DictationState::set_state(AppState state) {
  state_.store(state);
  shown(state);
}

bool DictationState::replace_state(AppState from, AppState to) {
  if (!state_.compare_exchange_strong(from, to)) {
    return false;
  }
  shown(to);
  return true;
}

void DictationState::shown(AppState state) {
  // A new dictation ends the last one's failure: its reason shows until then.
  if (state == AppState::RECORDING && !failure_.get().empty()) {
    failure_.set({});
    shell_->show_failure({});
  }
  const char* glyph = state_glyph(state);
  shell_->set_title(glyph);
  log_line(std::string("[State] Changed to ") + state_value(state) + " - Icon: " + glyph);
  changed();
}

void DictationState::set_hud_phase(HudState phase, bool sticky) {
  // A sticky transient phase set at 100.0 holds until 101.35; 0 means no hold.
  const double hold_until =
      sticky && is_transient(phase) ? now_seconds() + HUD_PHASE_STICKY_SECONDS : 0.0;
  {
    // The block releases the lock before changed(): the hook may call hud_record(), which would
    // deadlock on it.
    std::lock_guard lock(hud_lock_);
    hud_phase_ = phase;
    hud_phase_hold_until_ = hold_until;
    hud_phase_text_.clear();
  }
  changed();
}

void DictationState::set_hud_phase_with_text(HudState phase, std::string text) {
  const double hold_until = is_transient(phase) ? now_seconds() + HUD_PHASE_STICKY_SECONDS : 0.0;
  {
    std::lock_guard lock(hud_lock_);
    hud_phase_ = phase;
    hud_phase_hold_until_ = hold_until;
    hud_phase_text_ = std::move(text);
  }
  changed();
}

void DictationState::set_failure(const std::string& reason) noexcept {
  try {
    const std::string shown = text::shortened(text::trim(reason), FAILURE_CHARS);
    failure_.set(shown);
    shell_->show_failure(shown);
  } catch (...) {  // the notification, when there is one, still says it
  }
  changed();
}

DictationState::HudRecord DictationState::hud_record() const {
  std::lock_guard lock(hud_lock_);
  return {recording_started_at_.load(), hud_phase_, hud_phase_hold_until_, hud_phase_text_};
}

void DictationState::changed() noexcept {
  if (!on_change_) {
    return;
  }
  try {
    on_change_();
  } catch (...) {  // the overlay then shows the change at its next wake
  }
}

}  // namespace tovira
