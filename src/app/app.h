#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/dictation_controller.h"
#include "app/dictation_state.h"
#include "app/live_preview.h"
#include "app/overlay_ticker.h"
#include "app/quick_insert.h"
#include "app/services.h"
#include "app/stitching.h"
#include "app/tray_menu.h"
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

// The application object: a thin face over its parts that keeps the design's member names.
//
//   DictationState       the shared record: state, overlay phase, front app, language, flags
//   DictationController  the hotkey listener, press, release and the processing run
//   LivePreview          the preview worker and the partial text it stitches
//   QuickInsert          the draft's quick paste and the final text's safe replacement
//   TrayMenu             the status item's menu, its commands and dialogs
//   OverlayTicker        the overlay panel and its refresh timer
//   stitching::          the text rules, as pure functions
//
// A part reaches another only through a reference its constructor takes: everything knows the
// shared record; the controller knows the preview and the quick insert; the menu knows the
// preview and the overlay, and asks the face (through hooks) for the hotkey's name and to quit.
//
// Threads, and what each may touch:
//   hotkey dispatch  one SerialExecutor thread running press and release in the order reported:
//                    the shared record, the recorder, the preview's start/stop, partial text and
//                    permission, the quick insert's record. Never the menu or the overlay.
//   processing       one background task per release: the speech service, the desktop, the
//                    statistics, the shared record, the quick insert. Only it leaves PROCESSING.
//   preview          one background task per low-latency hold: the recorder's levels and recent
//                    audio, the speech service, its own partial text. It reads the state and its
//                    generation and ends as soon as either says so.
//   timers           one-shot Tasks::run_after threads: ERROR back to IDLE, the end of the test
//                    recording, the delayed clipboard restore. The shared record, the recorder,
//                    the speech service, the desktop.
//   time limits      helper threads inside the desktop and audio backends that bound a blocking
//                    call; they touch nothing of the application's parts.
//   audio callback   the recorder's stream thread; it touches nothing of the application's
//                    parts (the recorder hands levels and audio out under its own lock).
//   UI               the shell's event loop: start-up, menu commands and dialogs, the overlay
//                    and its refresh timer, quit. The only thread that touches the menu, the
//                    overlay or the Hud; it may set the state (test recording) and the flags.
// Values shared between threads are atomics or Guarded; the phase record and the partial text
// have their own locks. No call holds two locks at once, nor a lock while calling out.
class VoiceToTextApp {
 public:
  static constexpr double HUD_PHASE_STICKY_SECONDS = DictationState::HUD_PHASE_STICKY_SECONDS;
  static constexpr double ERROR_RECOVERY_SECONDS = DictationController::ERROR_RECOVERY_SECONDS;
  static constexpr double PREVIEW_ROLLING_SECONDS = LivePreview::ROLLING_SECONDS;
  static constexpr std::size_t PREVIEW_MAX_CHARS = stitching::PREVIEW_MAX_CHARS;
  static constexpr const char* HUD_ITEM = TrayMenu::HUD_ITEM;
  static constexpr const char* FAST_INSERT_ITEM = TrayMenu::FAST_INSERT_ITEM;
  static constexpr const char* REFINE_ITEM = TrayMenu::REFINE_ITEM;
  static constexpr const char* DEFAULT_HOTKEY_TEXT = TrayMenu::DEFAULT_HOTKEY_TEXT;
  static constexpr double TEST_RECORDING_SECONDS = TrayMenu::TEST_RECORDING_SECONDS;
  static constexpr double HUD_REFRESH_SECONDS = OverlayTicker::REFRESH_SECONDS;
  static constexpr double HUD_ACTIVITY_THRESHOLD = OverlayTicker::ACTIVITY_THRESHOLD;
  using HudRecord = DictationState::HudRecord;

  // Validates the configuration, creates the status item, builds the menu and starts the hotkey
  // listener. Throws StartupAborted when the configuration is invalid and the gateway menu is off.
  // `platform_name` names the platform in the About window ("Linux", "macOS").
  VoiceToTextApp(AppServices services, std::string platform_name);
  ~VoiceToTextApp();
  VoiceToTextApp(const VoiceToTextApp&) = delete;
  VoiceToTextApp& operator=(const VoiceToTextApp&) = delete;

  // Runs the menu-bar event loop until "Quit"; returns the exit status.
  int run();

  // The start values of the low-latency and refine toggles, check marks included; before run().
  void set_start_toggles(bool fast_insert, bool refine);
  [[nodiscard]] bool hud_enabled() const { return overlay_.enabled(); }
  // Opens the settings window on the named field ("hotkey", "api_key"; empty: the first).
  void open_settings(const std::string& focus = "") { menu_.open_settings(focus); }
  // Takes the saved settings into the running program: the hotkey listener is made anew, the
  // toggles and the language follow, the menu is rebuilt. UI thread.
  void apply_settings();

  // The parts, for tests.
  DictationState& dictation() { return dictation_; }
  DictationController& controller() { return controller_; }
  LivePreview& preview() { return preview_; }
  QuickInsert& quick_insert() { return quick_insert_; }
  TrayMenu& menu() { return menu_; }
  OverlayTicker& overlay() { return overlay_; }

  // --- Dictation controller ---
  void _set_state(AppState state) { dictation_.set_state(state); }
  void _set_hud_phase(HudState phase, bool sticky = true) {
    dictation_.set_hud_phase(phase, sticky);
  }
  [[nodiscard]] HudRecord _hud_record() const { return dictation_.hud_record(); }
  void _build_menu() { menu_.build(); }
  void _sync_toggle_checks() { menu_.sync_toggle_checks(); }
  void _start_hotkey_listener() { controller_.start_hotkey_listener(); }
  void _on_hotkey_press() { controller_.on_hotkey_press(); }
  void _on_hotkey_release() { controller_.on_hotkey_release(); }
  void _process_audio(const WavBytes& wav_bytes, const std::string& draft_text = "") {
    controller_.process_audio(wav_bytes, draft_text);
  }
  // Stops the listener, the preview, the overlay and the recorder, then ends the event loop.
  void _quit_app();
  // Another program holds the hotkey: the menu and the tooltip say so, and the settings window
  // opens on the hotkey field with the reason. UI thread.
  void _on_hotkey_taken();

  // --- Live preview and partial merging ---
  static bool _is_safe_app_for_undo_replace(const std::string& app_name) {
    return is_safe_app_for_undo_replace(app_name);
  }
  [[nodiscard]] bool _should_use_quick_insert_for_active_app() const {
    return quick_insert_.should_use_for_active_app();
  }
  void _start_preview_worker() { preview_.start(); }
  void _stop_preview_worker() { preview_.stop(); }
  [[nodiscard]] std::string _get_partial_text() const { return preview_.partial_text(); }
  void _set_partial_text(std::string_view partial) { preview_.set_partial_text(partial); }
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
  [[nodiscard]] std::string _pick_fast_insert_text() const { return preview_.draft(); }
  void _run_preview_worker(std::int64_t generation) { preview_.run(generation); }

  // --- Quick insert and safe replacement ---
  static std::string _normalized_text(std::string_view text) {
    return stitching::normalized_text(text);
  }
  static bool _is_textually_different(std::string_view a, std::string_view b) {
    return stitching::is_textually_different(a, b);
  }
  bool _attempt_safe_in_place_replace(const std::string& quick_text,
                                      const std::string& final_text) {
    return quick_insert_.attempt_safe_in_place_replace(quick_text, final_text);
  }
  bool _replace_skip(const std::string& reason) { return quick_insert_.replace_skip(reason); }
  [[nodiscard]] std::string _final_copy_notification_message() const {
    return quick_insert_.final_copy_notification_message();
  }
  void _restore_clipboard_delayed(const std::string& text, double delay = 0.2) {
    quick_insert_.restore_clipboard_delayed(text, delay);
  }

  // --- Menu and commands ---
  void _set_language(const std::string& code) { menu_.set_language(code); }
  void _toggle_refine() { menu_.toggle_refine(); }
  void _toggle_fast_insert() { menu_.toggle_fast_insert(); }
  void _show_stats() { menu_.show_stats(); }
  void _test_recording() { menu_.test_recording(); }
  void _finish_test_recording() { menu_.finish_test_recording(); }
  void _show_about() { menu_.show_about(); }
  void _refresh_gateway_menu_state() { menu_.refresh_gateway_menu_state(); }
  void _set_gateway_profile(const std::string& profile) { menu_.set_gateway_profile(profile); }
  void _prompt_set_profile_api_key(const std::string& profile) {
    menu_.prompt_set_profile_api_key(profile);
  }
  void _prompt_set_profile_base_url(const std::string& profile) {
    menu_.prompt_set_profile_base_url(profile);
  }
  void _prompt_set_profile_model(const std::string& profile, const std::string& key) {
    menu_.prompt_set_profile_model(profile, key);
  }
  [[nodiscard]] std::string _language_name(const std::string& code) const {
    return menu_.language_name(code);
  }

  // --- Overlay refresh (UI thread) ---
  void _toggle_hud() { menu_.toggle_hud(); }
  void _start_hud_timer() { overlay_.start_timer(); }
  void _stop_hud_timer() { overlay_.stop_timer(); }
  void tick() { overlay_.tick(); }
  static std::string _elapsed_label(double elapsed_seconds, const std::vector<double>& levels) {
    return OverlayTicker::elapsed_label(elapsed_seconds, levels);
  }

 private:
  // Declared in the order the parts lean on each other: each is destroyed before those it uses.
  AppServices services_;
  DictationState dictation_;
  LivePreview preview_;
  QuickInsert quick_insert_;
  OverlayTicker overlay_;
  DictationController controller_;
  TrayMenu menu_;
  // The history's change count when the menu was last built: the menu is rebuilt as it opens
  // when the history moved on, never while it is open.
  std::uint64_t history_shown_ = 0;
};

}  // namespace tovira
