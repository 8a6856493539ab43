#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dictation_state.h"
#include "app/live_preview.h"
#include "app/services.h"

namespace tovira {

// The overlay panel and its ten-times-a-second refresh from the state, the phase record and the
// recorder's levels. The refresh runs only while something on the panel moves (a recording's clock
// and bars, an error's hold running out); a change of state or phase wakes it. UI thread only,
// except wake().
class OverlayTicker {
 public:
  static constexpr double REFRESH_SECONDS = 0.1;
  static constexpr double ACTIVITY_THRESHOLD = 0.015;
  // What of a failure's reason fits the panel's label.
  static constexpr std::size_t FAILURE_CHARS = 44;

  OverlayTicker(DictationState& dictation, const LivePreview& preview, const AppServices& services);

  // Whether there is a panel that this desktop can show.
  [[nodiscard]] bool supported() const { return hud_ && hud_->is_supported(); }
  [[nodiscard]] bool enabled() const { return enabled_; }
  // On: starts the refresh, which shows the panel while a dictation runs (always, with the
  // "overlay_idle" toggle). Off: stops the refresh and hides the panel.
  void set_enabled(bool enabled);

  // At most one timer; a second start does nothing.
  void start_timer();
  void stop_timer();
  // Whether the refresh is scheduled: the timer exists and has not paused itself.
  [[nodiscard]] bool timer_running() const;
  // Starts the paused refresh again; from any thread (the state changes on worker threads).
  void wake();
  void hide_panel();
  [[nodiscard]] const std::shared_ptr<Hud>& hud() const { return hud_; }

  void tick();
  // "MM:SS", with " •" when one of the last 8 levels shows sound.
  static std::string elapsed_label(double elapsed_seconds, const std::vector<double>& levels);
  // An upload still running, for the overlay ("↑ 40% · 3 s") and the tooltip ("uploading 120 of
  // 300 kB, about 3 s left"); both empty when none is (not begun, or all sent and the service
  // is at work).
  struct UploadLabels {
    std::string overlay;
    std::string tooltip;
  };
  static UploadLabels upload_labels(std::uint64_t sent, std::uint64_t total,
                                    double elapsed_seconds);

 private:
  DictationState& dictation_;
  const LivePreview& preview_;
  std::shared_ptr<Hud> hud_;
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<Settings> settings_;
  // Whether the panel should show now: not while idle, unless the user keeps it ("overlay_idle").
  [[nodiscard]] bool wanted_now() const;
  void show_panel(bool shown);
  bool panel_shown_ = false;
  // Pauses the timer when the panel now shows what it will show until the next change.
  // `wakes_seen` is the count of wakes before the state was read: a change that came after that
  // read keeps the timer going.
  void pause_when_still(AppState state, const DictationState::HudRecord& record, double now,
                        std::uint64_t wakes_seen);

  std::atomic<bool> enabled_{false};
  // wake() reaches the timer from other threads; the UI thread makes and drops it under the lock.
  mutable std::mutex timer_lock_;
  std::unique_ptr<RepeatingTimer> timer_;  // present exactly while enabled_
  bool ticking_ = false;                   // under timer_lock_
  std::uint64_t wakes_ = 0;                // under timer_lock_
  std::string progress_shown_;             // the tooltip's progress text last set; UI thread
  double words_logged_for_ = 0.0;          // the recording whose first live words were logged
};

}  // namespace tovira
