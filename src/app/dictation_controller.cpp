// The hold-to-talk cycle: press, release and the processing run of one dictation.
#include "app/dictation_controller.h"

#include <exception>
#include <string>
#include <utility>

#include "app/error_text.h"
#include "app/feedback.h"
#include "app/refinement.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/service_errors.h"
#include "common/text.h"

namespace tovira {

DictationController::DictationController(DictationState& dictation, LivePreview& preview,
                                         QuickInsert& quick_insert, const AppServices& services)
    : dictation_(dictation), preview_(preview), quick_insert_(quick_insert), services_(services) {}

DictationController::~DictationController() {
  if (hotkey_listener_) {
    hotkey_listener_->stop();
  }
  preview_.stop();
  hotkey_dispatch_.reset();
}

void DictationController::stop_hotkey_listener() {
  if (hotkey_listener_) {
    hotkey_listener_->stop();
  }
}

std::optional<std::string> DictationController::hotkey_text() const {
  if (!hotkey_listener_) {
    return std::nullopt;
  }
  return hotkey_listener_->get_hotkey_string();
}

HotkeyState DictationController::hotkey_state() const {
  return hotkey_listener_ ? hotkey_listener_->state() : HotkeyState::off;
}

void DictationController::start_hotkey_listener() {
  if (!services_.hotkey_factory) {
    return;
  }
  hotkey_dispatch_ = std::make_unique<SerialExecutor>();
  SerialExecutor* dispatch = hotkey_dispatch_.get();
  hotkey_listener_ = services_.hotkey_factory(
      [this] { on_hotkey_press(); }, [this] { on_hotkey_release(); },
      [dispatch](HotkeyHandler handler) { dispatch->post(std::move(handler)); });
  if (!hotkey_listener_) {
    return;
  }
  hotkey_listener_->start();
  if (hotkey_listener_->state() == HotkeyState::taken) {
    notify(*services_.desktop, "Tovira",
           "Hotkey " + hotkey_listener_->get_hotkey_string() +
               " is held by another program; quit it or choose another hotkey");
  }
}

void DictationController::begin_recording() {
  if (dictation_.state() != AppState::IDLE) {
    return;
  }
  if (services_.settings->ENABLE_GATEWAY_MENU() && services_.settings->OPENAI_API_KEY().empty()) {
    notify(*services_.desktop, "Tovira", "Set API key via Gateway menu");
    return;
  }
  try {
    dictation_.active_app.set(services_.desktop->get_active_app());
    dictation_.set_state(AppState::RECORDING);
    dictation_.set_hud_phase(HudState::RECORDING, false);
    play(*services_.desktop, "Ping");
    // From the moment the recording shows, the microphone's start included.
    grab_cancel_key();

    if (!services_.recorder->start_recording()) {
      release_cancel_key();
      dictation_.set_state(AppState::ERROR);
      play(*services_.desktop, "Basso");
      notify(*services_.desktop, "Voice to Text", "Failed to start recording");
      schedule_return_to_idle();
      dictation_.set_hud_phase(HudState::ERROR);
      preview_.allow_quick_insert(false);
      return;
    }

    preview_.set_partial_text("");
    quick_insert_.forget_optimistic_insert();

    const bool quick = quick_insert_.should_use_for_active_app();
    preview_.allow_quick_insert(quick);
    if (quick) {
      preview_.start();
    }

    dictation_.set_recording_started_at(now_seconds());
    dictation_.set_hud_phase(HudState::RECORDING, false);
  } catch (...) {
    // Not expected (the desktop and the recorder report failure by value); still, a half-started
    // press must not leave the hotkey dead.
    log_line("Error in hotkey press: " + error_text(std::current_exception()));
    release_cancel_key();
    try {
      services_.recorder->cancel_recording();
    } catch (...) {
    }
    preview_.allow_quick_insert(false);
    recover();
    dictation_.set_hud_phase(HudState::ERROR);
  }
}

void DictationController::end_recording() {
  if (dictation_.state() != AppState::RECORDING) {
    return;
  }
  release_cancel_key();
  dictation_.set_recording_started_at(0.0);
  preview_.stop();

  std::unique_lock lock(processing_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  try {
    dictation_.set_state(AppState::PROCESSING);
    dictation_.set_hud_phase(HudState::PROCESSING, false);
    std::optional<WavBytes> wav_bytes = services_.recorder->stop_recording();

    if (!wav_bytes || wav_bytes->empty()) {
      dictation_.set_state(AppState::ERROR);
      play(*services_.desktop, "Basso");
      notify(*services_.desktop, "Voice to Text", "No audio recorded");
      schedule_return_to_idle();
      dictation_.set_hud_phase(HudState::ERROR);
      return;
    }

    std::string draft;
    if (preview_.quick_insert_allowed()) {
      draft = preview_.draft();
    }
    preview_.allow_quick_insert(false);

    services_.tasks->run_in_background(
        [this, wav = std::move(*wav_bytes), draft] { process_audio(wav, draft); });
  } catch (...) {
    log_line("Error in hotkey release: " + error_text(std::current_exception()));
    recover();
    dictation_.set_hud_phase(HudState::ERROR);
  }
}

void DictationController::on_hotkey_press() {
  if (toggle_mode() && dictation_.state() == AppState::RECORDING) {
    end_recording();
    return;
  }
  begin_recording();
}

void DictationController::on_hotkey_release() {
  if (!toggle_mode()) {
    end_recording();
  }
}

void DictationController::toggle_recording() {
  if (dictation_.state() == AppState::RECORDING) {
    end_recording();
  } else {
    begin_recording();
  }
}

void DictationController::cancel_recording() {
  if (dictation_.state() != AppState::RECORDING) {
    return;
  }
  release_cancel_key();
  dictation_.set_recording_started_at(0.0);
  preview_.stop();
  preview_.allow_quick_insert(false);
  try {
    services_.recorder->cancel_recording();
  } catch (...) {
    log_line("[Warn] Cancelling the recording failed: " + error_text(std::current_exception()));
  }
  log_line("[Cancel] Recording cancelled; nothing was sent");
  dictation_.set_state(AppState::IDLE);
  dictation_.set_hud_phase(HudState::IDLE, false);
  play(*services_.desktop, "Funk");
  notify(*services_.desktop, "Voice to Text", "Recording cancelled");
}

void DictationController::dispatch(HotkeyHandler handler) {
  if (hotkey_dispatch_) {
    hotkey_dispatch_->post(std::move(handler));
  } else {
    handler();
  }
}

bool DictationController::toggle_mode() const {
  return text::to_lower(text::trim(services_.settings->HOTKEY_MODE())) == "toggle";
}

void DictationController::grab_cancel_key() {
  if (hotkey_listener_) {
    hotkey_listener_->grab_cancel_key([this] { dispatch([this] { cancel_recording(); }); });
  }
}

void DictationController::release_cancel_key() noexcept {
  try {
    if (hotkey_listener_) {
      hotkey_listener_->release_cancel_key();
    }
  } catch (...) {
    log_line("[Warn] Could not give the cancel key back: " + error_text(std::current_exception()));
  }
}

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

void DictationController::count_dictation(const std::string& text) noexcept {
  try {
    services_.stats->record_dictation(text, dictation_.active_app.get());
  } catch (...) {
    log_line("[Warn] Could not count dictation: " + error_text(std::current_exception()));
  }
}

void DictationController::process_audio(const WavBytes& wav_bytes, const std::string& draft_text) {
  try {
    process_audio_run(wav_bytes, draft_text);
  } catch (...) {
    // Only a failure inside a failure path gets here.
    try {
      log_line("Processing error: " + error_text(std::current_exception()));
    } catch (...) {
    }
  }
  // Whatever happened above, the run never ends with the hotkey dead.
  if (dictation_.state() == AppState::PROCESSING) {
    try {
      dictation_.set_state(AppState::IDLE);
    } catch (...) {
      dictation_.store_state(AppState::IDLE);
    }
  }
}

void DictationController::process_audio_run(const WavBytes& wav_bytes,
                                            const std::string& draft_text) {
  bool quick_pasted = false;
  std::string quick_text;
  try {
    if (std::optional<std::string> inserted = quick_insert_.insert_draft(draft_text)) {
      quick_pasted = true;
      quick_text = *inserted;
    }

    const std::string raw =
        services_.speech->transcribe_audio(wav_bytes, dictation_.language.get());
    if (text::trim(raw).empty()) {
      if (quick_pasted) {
        count_dictation(quick_text);
        dictation_.set_hud_phase(HudState::QUICK_INSERTED);
      }
      dictation_.set_state(AppState::IDLE);
      return;
    }

    std::string final_text = refined_if_enabled(*services_.speech, dictation_.refine_enabled.load(),
                                                raw, "[Error] Refine failed: ");
    log_line("");
    log_line("\U0001F4DD Input:  " + raw);
    log_line("\u2728 Output: " + final_text);

    final_text = text::trim(final_text);
    if (!final_text.empty()) {
      if (quick_pasted) {
        quick_insert_.deliver_final(quick_text, final_text);
      } else {
        log_line("[Final] No quick insert detected; doing full paste now");
        services_.desktop->copy_and_paste(final_text);
        dictation_.set_hud_phase(HudState::FINAL_VERIFIED);
      }
      services_.stats->record_dictation(final_text, dictation_.active_app.get());
      log_line("\U0001F4CD App: " + dictation_.active_app.get().value_or("Unknown"));
      log_line("");
      play(*services_.desktop, "Pop");
    }
    dictation_.set_state(AppState::IDLE);
  } catch (const TranscriptionError& error) {
    if (quick_pasted) {
      keep_quick_text(
          quick_text,
          std::string("[Warn] Final transcription failed after quick paste: ") + error.what(),
          "Used low-latency text (final verification failed)");
      return;
    }
    log_line(std::string("Transcription error: ") + error.what());
    recover();
    notify(*services_.desktop, "Voice to Text",
           "Transcription failed: " + text::prefix(error.what(), 50));
    dictation_.set_hud_phase(HudState::ERROR);
  } catch (...) {
    const std::string reason = error_text(std::current_exception());
    if (quick_pasted) {
      keep_quick_text(quick_text, "[Warn] Processing failed after quick paste: " + reason,
                      "Used low-latency text");
      return;
    }
    log_line("Processing error: " + reason);
    recover();
    notify(*services_.desktop, "Voice to Text", "Processing failed");
    dictation_.set_hud_phase(HudState::ERROR);
  }
}

// The quick text stays as the dictation's result. Whatever fails here, the state ends at IDLE.
void DictationController::keep_quick_text(const std::string& quick_text,
                                          const std::string& log_text,
                                          const std::string& message) noexcept {
  try {
    log_line(log_text);
  } catch (...) {
  }
  count_dictation(quick_text);
  try {
    dictation_.set_hud_phase(HudState::QUICK_INSERTED);
  } catch (...) {
  }
  try {
    dictation_.set_state(AppState::IDLE);
  } catch (...) {
    dictation_.store_state(AppState::IDLE);
  }
  notify(*services_.desktop, "Tovira", message);
}

}  // namespace tovira
