#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/guarded.h"
#include "app/services.h"
#include "wording/wording_store.h"

namespace tovira {

// What the parts of the application share about the dictation in progress: the state, the
// overlay's phase record, the front application of the hold, the language and the two mode
// flags. Every member is safe from any thread; no call holds a lock while calling out.
class DictationState {
 public:
  static constexpr double HUD_PHASE_STICKY_SECONDS = 1.35;

  struct HudRecord {
    double recording_started_at = 0.0;
    HudState phase = HudState::IDLE;
    double hold_until = 0.0;
    std::string text;  // what the dictation put in, shown while a transient phase holds
  };

  // The shell shows the state's glyph as the status item's title.
  explicit DictationState(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  [[nodiscard]] AppState state() const { return state_.load(); }
  // Stores the state, shows its glyph and logs the change.
  void set_state(AppState state);
  // set_state(to) only while the state is still `from`; false (nothing changed) otherwise. A
  // timer or a finished run gives the state back only when nothing newer took it meanwhile.
  bool replace_state(AppState from, AppState to);
  // Stores the state alone: the way out when showing it failed.
  void store_state(AppState state) noexcept {
    state_.store(state);
    changed();
  }

  // Transient phases set sticky hold the overlay for HUD_PHASE_STICKY_SECONDS.
  void set_hud_phase(HudState phase, bool sticky = true);
  // As set_hud_phase(phase), with the text the dictation put in, which the overlay shows briefly.
  void set_hud_phase_with_text(HudState phase, std::string text);
  // 0 when no hold-to-talk recording is running (a test recording shows no clock).
  void set_recording_started_at(double seconds) {
    recording_started_at_.store(seconds);
    changed();
  }
  // Why the last dictation failed, in its first words, for the overlay and the status item's
  // tooltip, where it stays until the next recording starts (the notification may never show:
  // not every desktop has a notification service).
  void set_failure(const std::string& reason) noexcept;
  [[nodiscard]] std::string failure() const { return failure_.get(); }
  static constexpr std::size_t FAILURE_CHARS = 200;

  // The phase record, copied under its lock (what the overlay tick reads).
  [[nodiscard]] HudRecord hud_record() const;
  // Runs after each change of the state or the phase record, on the thread that made it (the
  // overlay's refresh sleeps until then). Set once, before any other thread starts.
  void on_change(std::function<void()> hook) { on_change_ = std::move(hook); }

  // The final upload of the dictation being processed, which the overlay and the tooltip show and
  // the cancel key ends. begin_upload() starts a fresh record, end_upload() marks it over.
  UploadProgress upload;
  void begin_upload(double now) noexcept {
    upload.sent = 0;
    upload.total = 0;
    upload.cancelled = false;
    upload.started_at = now;
  }
  void end_upload() noexcept { upload.started_at = 0.0; }

  Guarded<std::optional<std::string>> active_app;  // the front application at the press
  Guarded<std::string> language;
  std::atomic<bool> refine_enabled{true};
  std::atomic<bool> fast_insert_enabled{false};
  // Whether the overlay shows: a recording then feeds it the words heard so far.
  std::atomic<bool> overlay_shown{false};

  // The wording of the dictation in progress, chosen at the press for the front application
  // (never null; shared, as the overlay reads it ten times a second).
  [[nodiscard]] std::shared_ptr<const wording::DictationWording> wording() const {
    return wording_.get();
  }
  void set_wording(wording::DictationWording chosen) {
    wording_.set(std::make_shared<const wording::DictationWording>(std::move(chosen)));
  }
  // The language and the refinement of the dictation in progress: its mode's where it sets them.
  [[nodiscard]] std::string dictation_language() const {
    return wording()->language.value_or(language.get());
  }
  [[nodiscard]] bool dictation_refines() const {
    return wording()->refine.value_or(refine_enabled.load());
  }
  [[nodiscard]] SpeechHints dictation_hints() const {
    const auto current = wording();
    return {current->prompt, current->refine_note, current->engine};
  }

 private:
  // Shows the state's glyph, logs the change and tells the hook.
  void shown(AppState state);
  void changed() noexcept;

  std::shared_ptr<Shell> shell_;
  std::function<void()> on_change_;
  Guarded<std::shared_ptr<const wording::DictationWording>> wording_{
      std::make_shared<const wording::DictationWording>()};
  std::atomic<AppState> state_{AppState::IDLE};
  std::atomic<double> recording_started_at_{0.0};
  Guarded<std::string> failure_;
  mutable std::mutex hud_lock_;
  HudState hud_phase_ = HudState::IDLE;  // under hud_lock_
  double hud_phase_hold_until_ = 0.0;    // under hud_lock_
  std::string hud_phase_text_;           // under hud_lock_
};

}  // namespace tovira
