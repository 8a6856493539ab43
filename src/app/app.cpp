#include "app/app.h"

#include <exception>
#include <string>
#include <utility>

#include "app/error_text.h"
#include "common/clock.h"
#include "common/log.h"

namespace tovira {

VoiceToTextApp::VoiceToTextApp(AppServices services) : _services(std::move(services)) {
  auto [valid, message] = _services.settings->validate();
  if (!valid) {
    _services.shell->show_alert("Configuration Error",
                                message + "\n\nYou can set it via Gateway menu.");
    // Without the gateway menu the user has no way to enter a key from here.
    if (!_services.settings->ENABLE_GATEWAY_MENU()) {
      throw StartupAborted(1);
    }
  }
  _services.shell->create_status_item("Voice to Text", state_glyph(AppState::IDLE));
  _current_language.set(_services.settings->TRANSCRIPTION_LANGUAGE());
  // The panel object only; its window is made on the first show.
  _hud = _services.hud;
  _build_menu();
  _start_hotkey_listener();
}

VoiceToTextApp::~VoiceToTextApp() {
  if (_hotkey_listener) {
    _hotkey_listener->stop();
  }
  _stop_preview_worker();
  hotkey_dispatch_.reset();
}

int VoiceToTextApp::run() {
  return _services.shell->run();
}

void VoiceToTextApp::_set_state(AppState state) {
  _state.store(state);
  const char* glyph = state_glyph(state);
  _services.shell->set_title(glyph);
  log_line(std::string("[State] Changed to ") + state_value(state) + " - Icon: " + glyph);
}

void VoiceToTextApp::_set_hud_phase(HudState phase, bool sticky) {
  const double hold_until =
      sticky && is_transient(phase) ? now_seconds() + HUD_PHASE_STICKY_SECONDS : 0.0;
  std::lock_guard lock(_hud_lock);
  _hud_phase = phase;
  _hud_phase_hold_until = hold_until;
}

VoiceToTextApp::HudRecord VoiceToTextApp::_hud_record() const {
  std::lock_guard lock(_hud_lock);
  return {_recording_started_at.load(), _hud_phase, _hud_phase_hold_until};
}

void VoiceToTextApp::_start_hotkey_listener() {
  if (!_services.hotkey_factory) {
    return;
  }
  hotkey_dispatch_ = std::make_unique<SerialExecutor>();
  SerialExecutor* dispatch = hotkey_dispatch_.get();
  _hotkey_listener = _services.hotkey_factory(
      [this] { _on_hotkey_press(); }, [this] { _on_hotkey_release(); },
      [dispatch](HotkeyHandler handler) { dispatch->post(std::move(handler)); });
  if (_hotkey_listener) {
    _hotkey_listener->start();
  }
}

void VoiceToTextApp::_on_hotkey_press() {
  if (_state.load() != AppState::IDLE) {
    return;
  }
  if (_services.settings->ENABLE_GATEWAY_MENU() && _services.settings->OPENAI_API_KEY().empty()) {
    notify("Tovira", "Set API key via Gateway menu");
    return;
  }
  try {
    _active_app.set(_services.desktop->get_active_app());
    _set_state(AppState::RECORDING);
    _set_hud_phase(HudState::RECORDING, false);
    play("Ping");

    if (!_services.recorder->start_recording()) {
      _set_state(AppState::ERROR);
      play("Basso");
      notify("Voice to Text", "Failed to start recording");
      schedule_return_to_idle();
      _set_hud_phase(HudState::ERROR);
      _allow_quick_insert_this_recording.store(false);
      return;
    }

    _set_partial_text("");
    _optimistic_insert_text.set("");
    _optimistic_insert_at.store(0.0);

    const bool quick = _should_use_quick_insert_for_active_app();
    _allow_quick_insert_this_recording.store(quick);
    if (quick) {
      _start_preview_worker();
    }

    _recording_started_at.store(now_seconds());
    _set_hud_phase(HudState::RECORDING, false);
  } catch (...) {
    // Not expected (the desktop and the recorder report failure by value); still, a half-started
    // press must not leave the hotkey dead.
    log_line("Error in hotkey press: " + error_text(std::current_exception()));
    try {
      _services.recorder->cancel_recording();
    } catch (...) {
    }
    _allow_quick_insert_this_recording.store(false);
    recover();
    _set_hud_phase(HudState::ERROR);
  }
}

void VoiceToTextApp::_on_hotkey_release() {
  if (_state.load() != AppState::RECORDING) {
    return;
  }
  _recording_started_at.store(0.0);
  _stop_preview_worker();

  std::unique_lock lock(_processing_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  try {
    _set_state(AppState::PROCESSING);
    _set_hud_phase(HudState::PROCESSING, false);
    std::optional<WavBytes> wav_bytes = _services.recorder->stop_recording();

    if (!wav_bytes || wav_bytes->empty()) {
      _set_state(AppState::ERROR);
      play("Basso");
      notify("Voice to Text", "No audio recorded");
      schedule_return_to_idle();
      _set_hud_phase(HudState::ERROR);
      return;
    }

    std::string draft;
    if (_allow_quick_insert_this_recording.load()) {
      draft = _pick_fast_insert_text();
    }
    _allow_quick_insert_this_recording.store(false);

    _services.tasks->run_in_background(
        [this, wav = std::move(*wav_bytes), draft] { _process_audio(wav, draft); });
  } catch (...) {
    log_line("Error in hotkey release: " + error_text(std::current_exception()));
    recover();
    _set_hud_phase(HudState::ERROR);
  }
}

void VoiceToTextApp::recover() {
  try {
    _set_state(AppState::ERROR);
  } catch (...) {
    _state.store(AppState::ERROR);
  }
  play("Basso");
  schedule_return_to_idle();
}

void VoiceToTextApp::schedule_return_to_idle() {
  try {
    _services.tasks->run_after(ERROR_RECOVERY_SECONDS, [this] { _set_state(AppState::IDLE); });
  } catch (...) {
    // No timer thread: give the hotkey back at once rather than never.
    log_line("[Warn] Could not start the error timer: " + error_text(std::current_exception()));
    try {
      _set_state(AppState::IDLE);
    } catch (...) {
      _state.store(AppState::IDLE);
    }
  }
}

void VoiceToTextApp::notify(const std::string& title, const std::string& message) noexcept {
  try {
    _services.desktop->show_notification(title, message);
  } catch (...) {
    log_line("[Warn] Notification failed: " + error_text(std::current_exception()));
  }
}

void VoiceToTextApp::play(const std::string& sound_name) noexcept {
  try {
    _services.desktop->play_system_sound(sound_name);
  } catch (...) {
    log_line("[Warn] Sound failed: " + error_text(std::current_exception()));
  }
}

void VoiceToTextApp::count_dictation(const std::string& text) noexcept {
  try {
    _services.stats->record_dictation(text, _active_app.get());
  } catch (...) {
    log_line("[Warn] Could not count dictation: " + error_text(std::current_exception()));
  }
}

void VoiceToTextApp::_quit_app() {
  try {
    if (_hotkey_listener) {
      _hotkey_listener->stop();
    }
  } catch (...) {
    log_line("[Warn] Stopping the hotkey listener failed: " + error_text(std::current_exception()));
  }
  try {
    _stop_preview_worker();
  } catch (...) {
  }
  try {
    _stop_hud_timer();
  } catch (...) {
  }
  try {
    if (_hud) {
      _hud->hide();
    }
  } catch (...) {
  }
  try {
    _services.recorder->cancel_recording();
  } catch (...) {
  }
  _services.shell->quit();
}

}  // namespace tovira
