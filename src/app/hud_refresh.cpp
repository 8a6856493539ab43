// The overlay's toggle and its ten-times-a-second refresh from the state, the phase record and
// the recorder's levels. Everything here runs on the UI thread.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/clock.h"

namespace tovira {

// Switching the overlay flips one flag, mirrors it to the menu's check mark and pairs the panel's
// visibility with a repeating timer. That timer calls tick(), which builds a fresh update from the
// current state and hands it to the panel. The timer stops before the panel is hidden, and tick()
// tests the flag again, so a late call changes nothing.
void VoiceToTextApp::_toggle_hud() {
  if (!_hud || !_hud->is_supported()) {
    return;
  }
  _hud_enabled = !_hud_enabled;
  _services.shell->set_checked(HUD_ITEM, _hud_enabled);
  if (_hud_enabled) {
    _hud->show();
    _start_hud_timer();
  } else {
    _stop_hud_timer();
    _hud->hide();
  }
}

// A second call keeps the running timer. When the shell returns no timer, the member stays empty
// and a later enable tries again.
void VoiceToTextApp::_start_hud_timer() {
  if (_hud_timer) {
    return;
  }
  _hud_timer = _services.shell->make_repeating_timer(HUD_REFRESH_SECONDS, [this] { tick(); });
  if (_hud_timer) {
    _hud_timer->start();
  }
}

void VoiceToTextApp::_stop_hud_timer() {
  if (!_hud_timer) {
    return;
  }
  // Forgotten even when stopping fails, so that a later enable starts a fresh timer.
  auto timer = std::move(_hud_timer);
  timer->stop();
}

// Formats minutes and seconds: 125.9 s gives "02:05", a negative span "00:00". The dot follows
// when the loudest of the last eight levels reaches the threshold.
std::string VoiceToTextApp::_elapsed_label(double elapsed_seconds,
                                           const std::vector<double>& levels) {
  const double elapsed = std::max(0.0, elapsed_seconds);
  const auto minutes = static_cast<long long>(std::floor(elapsed / 60.0));
  const auto seconds = static_cast<long long>(std::floor(elapsed)) % 60;
  // Capped at the size, so the unsigned subtraction below cannot wrap: 3 levels start at index 0,
  // 20 at index 12.
  const std::size_t recent = std::min<std::size_t>(levels.size(), 8);
  double activity = 0.0;
  for (std::size_t i = levels.size() - recent; i < levels.size(); ++i) {
    activity = std::max(activity, levels[i]);
  }
  char label[48];
  std::snprintf(label, sizeof label, "%02lld:%02lld", minutes, seconds);
  std::string text = label;
  if (activity >= HUD_ACTIVITY_THRESHOLD) {
    text += " \u2022";
  }
  return text;
}

void VoiceToTextApp::tick() {
  if (!_hud_enabled || !_hud) {
    return;
  }
  const double now = now_seconds();
  const HudRecord record = _hud_record();

  HudUpdate update;
  const AppState state = _state.load();
  // A start time of 0.0 means none is recorded yet; the tick then falls through to the error or
  // idle branch.
  if (state == AppState::RECORDING && record.recording_started_at != 0.0) {
    update.levels = _services.recorder->get_level_history();
    update.status = _elapsed_label(now - record.recording_started_at, update.levels);
    update.status_tone = hud_phase_meta(HudState::RECORDING).tone;
  } else if (state == AppState::PROCESSING) {
    update.status = "\u2026";
    update.status_tone = hud_phase_meta(HudState::PROCESSING).tone;
  } else if (record.phase == HudState::ERROR && now < record.hold_until) {
    update.status = hud_phase_meta(HudState::ERROR).label;
    update.status_tone = hud_phase_meta(HudState::ERROR).tone;
  } else {
    update.status_tone = hud_phase_meta(HudState::IDLE).tone;
  }
  _hud->update(update);
}

}  // namespace tovira
