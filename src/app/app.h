#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/guarded.h"
#include "app/serial_executor.h"
#include "app/services.h"
#include "app/stitching.h"
#include "common/bytes.h"

namespace tovira {

// Thrown by the constructor when the configuration is invalid and cannot be fixed from the menu;
// main returns the exit status.
class StartupAborted : public std::runtime_error {
 public:
  explicit StartupAborted(int status)
      : std::runtime_error("start-up aborted"), exit_status(status) {}
  int exit_status;
};

// The application object: the status item, the hold-to-talk cycle, the processing run,
// low-latency release mode with its live preview, quick insert and safe replacement.
//
// Members keep the design's names. Handlers and workers run on background threads; the state,
// the flags and the preview generation are atomics, texts shared between threads are Guarded,
// and the phase record and the partial text have their own locks. No member function holds two
// locks at once.
class VoiceToTextApp {
 public:
  static constexpr double HUD_PHASE_STICKY_SECONDS = 1.35;
  static constexpr double ERROR_RECOVERY_SECONDS = 2.0;
  static constexpr double PREVIEW_ROLLING_SECONDS = 8.0;
  static constexpr std::size_t PREVIEW_MAX_CHARS = stitching::PREVIEW_MAX_CHARS;

  // Validates the configuration, creates the status item, builds the menu and starts the hotkey
  // listener. Throws StartupAborted when the configuration is invalid and the gateway menu is off.
  explicit VoiceToTextApp(AppServices services);
  ~VoiceToTextApp();
  VoiceToTextApp(const VoiceToTextApp&) = delete;
  VoiceToTextApp& operator=(const VoiceToTextApp&) = delete;

  // Runs the menu-bar event loop until "Quit"; returns the exit status.
  int run();

  // --- Dictation controller ---
  void _set_state(AppState state);
  void _set_hud_phase(HudState phase, bool sticky = true);
  struct HudRecord {
    double recording_started_at = 0.0;
    HudState phase = HudState::IDLE;
    double hold_until = 0.0;
  };
  // The phase record, copied under _hud_lock (what the overlay tick reads).
  [[nodiscard]] HudRecord _hud_record() const;
  void _build_menu();
  // Sets the check marks of the three toggles from their flags (after main changed a start value).
  void _sync_toggle_checks();
  void _start_hotkey_listener();
  void _on_hotkey_press();
  void _on_hotkey_release();
  void _process_audio(const WavBytes& wav_bytes, const std::string& draft_text = "");
  void _quit_app();

  // --- Live preview and partial merging ---
  static bool _is_safe_app_for_undo_replace(const std::string& app_name);
  [[nodiscard]] bool _should_use_quick_insert_for_active_app() const;
  void _start_preview_worker();
  void _stop_preview_worker();
  [[nodiscard]] std::string _get_partial_text() const;
  void _set_partial_text(std::string_view partial);
  static std::string _normalize_preview_token(std::string_view token) {
    return stitching::normalize_preview_token(token);
  }
  static std::string _merge_partial(std::string_view existing, std::string_view new_text) {
    return stitching::merge_partial(existing, new_text);
  }
  static std::string _sanitize_preview_text(std::string_view text) {
    return stitching::sanitize_preview_text(text);
  }
  static std::string _dedupe_tail_repetition(std::string_view text) {
    return stitching::dedupe_tail_repetition(text);
  }
  static std::string _bound_preview_text(std::string_view text) {
    return stitching::bound_preview_text(text);
  }
  [[nodiscard]] std::string _pick_fast_insert_text() const;
  // The preview worker's loop; returns when its generation is outdated, it is stopped or the
  // state leaves RECORDING.
  void _run_preview_worker(std::int64_t generation);

  // --- Quick insert and safe replacement ---
  static std::string _normalized_text(std::string_view text) {
    return stitching::normalized_text(text);
  }
  static bool _is_textually_different(std::string_view a, std::string_view b) {
    return stitching::is_textually_different(a, b);
  }
  bool _attempt_safe_in_place_replace(const std::string& quick_text, const std::string& final_text);
  bool _replace_skip(const std::string& reason);
  [[nodiscard]] std::string _final_copy_notification_message() const;
  void _restore_clipboard_delayed(const std::string& text, double delay = 0.2);

  // --- Menu and commands ---
  static constexpr const char* HUD_ITEM = "Show HUD overlay";
  static constexpr const char* FAST_INSERT_ITEM = "Low-latency release mode";
  static constexpr const char* REFINE_ITEM = "Refine text (grammar, punctuation)";
  static constexpr const char* DEFAULT_HOTKEY_TEXT = "\u2318 + \u21e7 + Space";
  static constexpr double TEST_RECORDING_SECONDS = 3.0;
  void _set_language(const std::string& code);
  void _toggle_refine();
  void _toggle_fast_insert();
  void _show_stats();
  void _test_recording();
  // The end of the test recording, on its timer thread.
  void _finish_test_recording();
  void _show_about();
  void _refresh_gateway_menu_state();
  void _set_gateway_profile(const std::string& profile);
  void _prompt_set_profile_api_key(const std::string& profile);
  void _prompt_set_profile_base_url(const std::string& profile);
  void _prompt_set_profile_model(const std::string& profile, const std::string& key);
  // The display name of a language code (the code itself when unknown).
  [[nodiscard]] std::string _language_name(const std::string& code) const;

  // --- Overlay refresh (UI thread) ---
  static constexpr double HUD_REFRESH_SECONDS = 0.1;
  static constexpr double HUD_ACTIVITY_THRESHOLD = 0.015;
  void _toggle_hud();
  void _start_hud_timer();
  void _stop_hud_timer();
  void tick();
  // "MM:SS", with " •" when one of the last 8 levels shows sound.
  static std::string _elapsed_label(double elapsed_seconds, const std::vector<double>& levels);

  // --- Fields ---
  AppServices _services;

  std::atomic<AppState> _state{AppState::IDLE};
  std::unique_ptr<HotkeyControl> _hotkey_listener;
  std::mutex _processing_lock;
  std::atomic<bool> _refine_enabled{true};
  Guarded<std::optional<std::string>> _active_app;
  Guarded<std::string> _current_language;

  mutable std::mutex _hud_lock;
  std::atomic<double> _recording_started_at{0.0};
  HudState _hud_phase = HudState::IDLE;  // under _hud_lock
  double _hud_phase_hold_until = 0.0;    // under _hud_lock

  bool _hud_enabled = false;  // UI thread
  std::shared_ptr<Hud> _hud;
  std::unique_ptr<RepeatingTimer> _hud_timer;  // present exactly while _hud_enabled
  std::optional<std::string> _gateway_personal_item;
  std::optional<std::string> _gateway_work_item;
  std::vector<std::string> _language_items;  // titles of the "Language" submenu

  std::atomic<bool> _fast_insert_enabled{false};
  std::atomic<bool> _allow_quick_insert_this_recording{false};
  std::atomic<bool> _preview_stop_event{false};
  std::atomic<std::int64_t> _preview_generation{0};
  mutable std::mutex _partial_text_lock;
  std::string _partial_text;  // under _partial_text_lock, always trimmed

  Guarded<std::string> _optimistic_insert_text;
  std::atomic<double> _optimistic_insert_at{0.0};
  std::atomic<double> _safe_replace_window_seconds{12.0};
  Guarded<std::string> _replace_skip_reason;
  // The user's clipboard as it was before the quick insert overwrote it; a successful in-place
  // replacement puts this back rather than the draft that the quick paste left there.
  Guarded<std::optional<std::string>> _clipboard_before_quick_insert;

 private:
  // ERROR, "Basso" and the timer back to IDLE; never throws.
  void recover();
  void schedule_return_to_idle();
  // Fire-and-forget desktop feedback that must never break a failure path.
  void notify(const std::string& title, const std::string& message) noexcept;
  void play(const std::string& sound_name) noexcept;
  // Counts a dictation; a broken statistics file is logged, never raised.
  void count_dictation(const std::string& text) noexcept;
  // The processing run after a quick insert, when the final transcription or the run failed.
  void keep_quick_text(const std::string& quick_text, const std::string& log_text,
                       const std::string& message) noexcept;
  void process_audio_run(const WavBytes& wav_bytes, const std::string& draft_text);
  void deliver_after_quick_insert(const std::string& quick_text, const std::string& final_text);

  // Runs the two handlers of one hold one at a time, in the order of the reports.
  std::unique_ptr<SerialExecutor> hotkey_dispatch_;
};

}  // namespace tovira
