#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/dictation_state.h"
#include "app/services.h"

namespace tovira {

// The overlay panel and its ten-times-a-second refresh from the state, the phase record and the
// recorder's levels. UI thread only.
class OverlayTicker {
 public:
  static constexpr double REFRESH_SECONDS = 0.1;
  static constexpr double ACTIVITY_THRESHOLD = 0.015;

  OverlayTicker(const DictationState& dictation, const AppServices& services);

  // Whether there is a panel that this desktop can show.
  [[nodiscard]] bool supported() const { return hud_ && hud_->is_supported(); }
  [[nodiscard]] bool enabled() const { return enabled_; }
  // On: shows the panel and starts the refresh. Off: stops the refresh and hides the panel.
  void set_enabled(bool enabled);

  // At most one timer; a second start does nothing.
  void start_timer();
  void stop_timer();
  [[nodiscard]] bool timer_running() const { return timer_ != nullptr; }
  void hide_panel();
  [[nodiscard]] const std::shared_ptr<Hud>& hud() const { return hud_; }

  void tick();
  // "MM:SS", with " •" when one of the last 8 levels shows sound.
  static std::string elapsed_label(double elapsed_seconds, const std::vector<double>& levels);

 private:
  const DictationState& dictation_;
  std::shared_ptr<Hud> hud_;
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<Recorder> recorder_;
  bool enabled_ = false;
  std::unique_ptr<RepeatingTimer> timer_;  // present exactly while enabled_
};

}  // namespace tovira
