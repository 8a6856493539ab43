// The overlay's ten-times-a-second refresh from the state, the phase record and
// the recorder's levels. Everything here runs on the UI thread, except wake().
#include "app/overlay_ticker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

OverlayTicker::OverlayTicker(DictationState& dictation, const LivePreview& preview,
                             const AppServices& services)
    : dictation_(dictation),
      preview_(preview),
      hud_(services.hud),
      shell_(services.shell),
      recorder_(services.recorder),
      settings_(services.settings) {}

void OverlayTicker::set_enabled(bool enabled) {
  enabled_ = enabled;
  dictation_.overlay_shown = enabled;
  if (enabled_) {
    show_panel(wanted_now());
    start_timer();
  } else {
    stop_timer();
    hud_->hide();
    panel_shown_ = false;
  }
}

bool OverlayTicker::wanted_now() const {
  // Idle, the panel would only sit over other windows: it shows while a dictation runs and
  // while its outcome holds, unless the user keeps it.
  if (settings_ && settings_->stored_toggle("overlay_idle").value_or(false)) {
    return true;
  }
  const DictationState::HudRecord record = dictation_.hud_record();
  return dictation_.state() != AppState::IDLE ||
         (is_transient(record.phase) && now_seconds() < record.hold_until);
}

void OverlayTicker::show_panel(bool shown) {
  if (shown == panel_shown_) {
    return;
  }
  panel_shown_ = shown;
  if (shown) {
    hud_->show();
  } else {
    hud_->hide();
  }
}

void OverlayTicker::hide_panel() {
  if (hud_) {
    hud_->hide();
    panel_shown_ = false;
  }
}

void OverlayTicker::start_timer() {
  const std::lock_guard lock(timer_lock_);
  // A paused timer counts as present too, so this does not resume it; wake() does. When the shell
  // returns no timer, timer_ stays null and the next call tries again.
  if (timer_) {
    return;
  }
  timer_ = shell_->make_repeating_timer(REFRESH_SECONDS, [this] { tick(); });
  if (timer_) {
    timer_->start();
    ticking_ = true;
  }
}

void OverlayTicker::stop_timer() {
  std::unique_ptr<RepeatingTimer> timer;
  bool ticking = false;
  {
    // Forgotten even when stopping fails, so that a later enable starts a fresh timer.
    const std::lock_guard lock(timer_lock_);
    timer = std::move(timer_);
    ticking = std::exchange(ticking_, false);
  }
  // A paused timer is already stopped and is only destroyed here. A wake() that arrives after the
  // move finds no timer and merely counts.
  if (timer && ticking) {
    timer->stop();
  }
}

bool OverlayTicker::timer_running() const {
  const std::lock_guard lock(timer_lock_);
  return timer_ != nullptr && ticking_;
}

void OverlayTicker::wake() {
  if (!enabled_) {
    return;
  }
  // Started even when it looks running: the timer may be pausing on the UI thread right now.
  const std::lock_guard lock(timer_lock_);
  ++wakes_;
  if (timer_) {
    timer_->start();
    ticking_ = true;
  }
}

void OverlayTicker::pause_when_still(AppState state, const DictationState::HudRecord& record,
                                     double now, std::uint64_t wakes_seen) {
  // An upload's time left moves until all is sent; its reports wake the refresh too.
  const bool moving = state == AppState::RECORDING ||
                      (state == AppState::PROCESSING && dictation_.upload.in_flight()) ||
                      (is_transient(record.phase) && now < record.hold_until);
  if (moving) {
    return;
  }
  const std::lock_guard lock(timer_lock_);
  if (timer_ && ticking_ && wakes_ == wakes_seen) {
    timer_->stop();
    ticking_ = false;
  }
}

std::string OverlayTicker::elapsed_label(double elapsed_seconds,
                                         const std::vector<double>& levels) {
  // Minutes are not wrapped into hours: 3725.4 seconds gives 62 and 5, shown as "62:05". A
  // negative time counts as zero.
  const double elapsed = std::max(0.0, elapsed_seconds);
  const auto minutes = static_cast<long long>(std::floor(elapsed / 60.0));
  const auto seconds = static_cast<long long>(std::floor(elapsed)) % 60;
  // With 20 levels the loop starts at index 12; with none it does not run and no dot is added.
  const std::size_t recent = std::min<std::size_t>(levels.size(), 8);
  double activity = 0.0;
  for (std::size_t i = levels.size() - recent; i < levels.size(); ++i) {
    activity = std::max(activity, levels[i]);
  }
  char label[48];
  std::snprintf(label, sizeof label, "%02lld:%02lld", minutes, seconds);
  std::string text = label;
  if (activity >= ACTIVITY_THRESHOLD) {
    text += " \u2022";
  }
  return text;
}

OverlayTicker::UploadLabels OverlayTicker::upload_labels(std::uint64_t sent, std::uint64_t total,
                                                         double elapsed_seconds) {
  if (total == 0 || sent >= total) {
    return {};
  }
  constexpr double KILOBYTE = 1000.0;
  const double fraction = static_cast<double>(sent) / static_cast<double>(total);
  char overlay[64];
  std::snprintf(overlay, sizeof overlay, "\u2191 %d%%", static_cast<int>(fraction * 100.0));
  char tooltip[128];
  std::snprintf(tooltip, sizeof tooltip, "uploading %.0f of %.0f kB",
                static_cast<double>(sent) / KILOBYTE, static_cast<double>(total) / KILOBYTE);
  UploadLabels labels{overlay, tooltip};
  // The time left from the rate so far, once there is a rate to speak of.
  if (sent > 0 && elapsed_seconds > 0.0) {
    const double rate = static_cast<double>(sent) / elapsed_seconds;
    const auto left = static_cast<long long>(std::ceil(static_cast<double>(total - sent) / rate));
    labels.overlay += " \u00B7 " + std::to_string(left) + " s";
    labels.tooltip += ", about " + std::to_string(left) + " s left";
  }
  return labels;
}

void OverlayTicker::tick() {
  if (!enabled_ || !hud_) {
    return;
  }
  std::uint64_t wakes_seen = 0;
  {
    const std::lock_guard lock(timer_lock_);
    wakes_seen = wakes_;
  }
  const double now = now_seconds();
  const DictationState::HudRecord record = dictation_.hud_record();

  HudUpdate update;
  UploadLabels progress;
  const AppState state = dictation_.state();
  if (state == AppState::RECORDING && record.recording_started_at != 0.0) {
    update.levels = recorder_->get_level_history();
    update.status = elapsed_label(now - record.recording_started_at, update.levels);
    update.text = preview_.partial_text();
    // The mode that applies to this dictation, so that a surprise shows before the paste.
    if (const auto wording = dictation_.wording(); !wording->mode.empty()) {
      update.status += " \u00B7 " + wording->mode;
    }
    update.status_tone = hud_phase_meta(HudState::RECORDING).tone;
  } else if (state == AppState::PROCESSING) {
    const double started = dictation_.upload.started_at;
    progress = upload_labels(dictation_.upload.sent, dictation_.upload.total,
                             started != 0.0 ? now - started : 0.0);
    update.status = progress.overlay.empty() ? "\u2026" : progress.overlay;
    update.status_tone = hud_phase_meta(HudState::PROCESSING).tone;
  } else if (const std::string failure = dictation_.failure();
             !failure.empty() && state != AppState::RECORDING) {
    // The reason stays until the next dictation: the notification may not have shown.
    update.status = text::shortened(failure, FAILURE_CHARS);
    update.status_tone = hud_phase_meta(HudState::ERROR).tone;
  } else if (record.phase == HudState::FINAL_VERIFIED && now < record.hold_until &&
             !record.text.empty()) {
    // What went in, for a moment after the paste: the live words' last word, as it were.
    update.text = record.text;
    update.status = hud_phase_meta(HudState::FINAL_VERIFIED).label;
    update.status_tone = hud_phase_meta(HudState::FINAL_VERIFIED).tone;
  } else if (record.phase == HudState::ERROR && now < record.hold_until) {
    update.status = hud_phase_meta(HudState::ERROR).label;
    update.status_tone = hud_phase_meta(HudState::ERROR).tone;
  } else {
    update.status_tone = hud_phase_meta(HudState::IDLE).tone;
  }
  hud_->update(update);
  // The first words of each recording that reach the panel, counted but not quoted: benchmarks
  // time the press to this line.
  if (state == AppState::RECORDING && !update.text.empty() &&
      record.recording_started_at != words_logged_for_) {
    words_logged_for_ = record.recording_started_at;
    const std::size_t words = text::count_words(update.text);
    log_line("[HUD] Live words shown (" + std::to_string(words) +
             (words == 1 ? " word)" : " words)"));
  }
  if (progress.tooltip != progress_shown_ && shell_) {
    progress_shown_ = progress.tooltip;
    shell_->set_progress(progress_shown_);
  }
  show_panel(wanted_now());
  pause_when_still(state, record, now, wakes_seen);
}

}  // namespace tovira
