// The hold-to-talk cycle: the listener, the press, the release and the cancel of one dictation.
// The processing run, the failures, the history entries and the retries are in files of their
// own (dictation_processing.cpp, dictation_failures.cpp, dictation_history.cpp,
// dictation_retry.cpp).
#include "app/dictation_controller.h"

#include <exception>
#include <string>
#include <utility>

#include "app/audio_energy.h"
#include "app/dictation_notices.h"
#include "app/error_text.h"
#include "app/feedback.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

DictationController::DictationController(DictationState& dictation, LivePreview& preview,
                                         QuickInsert& quick_insert, AppServices services)
    : dictation_(dictation),
      preview_(preview),
      quick_insert_(quick_insert),
      services_(std::move(services)),
      live_typing_(
          std::make_shared<LiveTyping>(services_.desktop, services_.settings, services_.tasks)) {
  preview_.set_on_partial(
      [typing = live_typing_](const std::string& partial) { typing->on_preview(partial); });
}

DictationController::~DictationController() {
  if (hotkey_listener_) {
    hotkey_listener_->stop();
  }
  preview_.stop();
  live_typing_->close();
  hotkey_dispatch_.reset();
}

// The listener object stays after the stop, so hotkey_text() and hotkey_state() can still ask it.
void DictationController::stop_hotkey_listener() {
  if (hotkey_listener_) {
    hotkey_listener_->stop();
  }
}

// Empty when no listener was made; the callers put their own wording in its place.
std::optional<std::string> DictationController::hotkey_text() const {
  if (!hotkey_listener_) {
    return std::nullopt;
  }
  return hotkey_listener_->get_hotkey_string();
}

HotkeyState DictationController::hotkey_state() const {
  return hotkey_listener_ ? hotkey_listener_->state() : HotkeyState::off;
}

// Makes a new executor and a new listener that posts its presses and releases to it. A listener
// from before must already be stopped, since its executor is destroyed by the first assignment.
void DictationController::start_hotkey_listener() {
  if (!services_.hotkey_factory) {
    return;
  }
  hotkey_dispatch_ = std::make_unique<SerialExecutor>();
  // The listener's callback holds this executor itself, not the member, so it goes on posting to
  // the one it was made with even after the member is replaced.
  SerialExecutor* dispatch = hotkey_dispatch_.get();
  hotkey_listener_ = services_.hotkey_factory(
      [this] { on_hotkey_press(); }, [this] { on_hotkey_release(); },
      [dispatch](HotkeyHandler handler) { dispatch->post(std::move(handler)); });
  if (!hotkey_listener_) {
    return;
  }
  hotkey_listener_->start();
  // This covers a combination that is refused at the start; one lost later is reported through the
  // callback set with set_on_taken.
  if (hotkey_listener_->state() == HotkeyState::taken) {
    notify(*services_.desktop, "Tovira",
           "Hotkey " + hotkey_listener_->get_hotkey_string() +
               " is held by another program; quit it or choose another hotkey");
  }
}

// In toggle mode a press during a recording ends it. In hold mode the same press reaches
// begin_recording, which ignores it because the state is not IDLE, so a repeated key press does no
// harm.
void DictationController::on_hotkey_press() {
  if (toggle_mode() && dictation_.state() == AppState::RECORDING) {
    end_recording();
    return;
  }
  begin_recording();
}

// In toggle mode the release means nothing, because the next press ends the recording.
void DictationController::on_hotkey_release() {
  if (!toggle_mode()) {
    end_recording();
  }
}

// Starts or ends by the state alone, whatever the hotkey mode is.
void DictationController::toggle_recording() {
  if (dictation_.state() == AppState::RECORDING) {
    end_recording();
  } else {
    begin_recording();
  }
}

void DictationController::begin_recording() {
  // The error state only shows a failure: a press during it is a new dictation, as from idle.
  const AppState now = dictation_.state();
  if (now != AppState::IDLE && now != AppState::ERROR) {
    return;
  }
  if (services_.settings->ENABLE_GATEWAY_MENU() && services_.settings->OPENAI_API_KEY().empty()) {
    notify(*services_.desktop, "Tovira", "Set API key via Gateway menu");
    return;
  }
  try {
    dictation_.active_app.set(services_.desktop->get_active_app());
    dictation_.set_wording(wording_for(dictation_.active_app.get().value_or("")));
    if (const auto chosen = dictation_.wording(); !chosen->mode.empty()) {
      log_line("[Mode] " + chosen->mode);
    }
    dictation_.set_state(AppState::RECORDING);
    dictation_.set_hud_phase(HudState::RECORDING, false);
    play(*services_.desktop, "Ping");
    // From the moment the recording shows, the microphone's start included.
    grab_cancel_key();

    press_audio_path_.clear();
    press_started_at_ = now_seconds();
    if (!services_.recorder->start_recording()) {
      release_cancel_key();
      dictation_.set_state(AppState::ERROR);
      dictation_.set_failure("Failed to start recording");
      play(*services_.desktop, "Basso");
      notify(*services_.desktop, NOTICE_TITLE, "Failed to start recording");
      schedule_return_to_idle();
      dictation_.set_hud_phase(HudState::ERROR);
      preview_.allow_quick_insert(false);
      return;
    }

    if (services_.recordings) {
      try {
        press_audio_path_ = services_.recordings->begin();
      } catch (...) {
        log_line("[Warn] Recording file not started: " + error_text(std::current_exception()));
      }
    }
    if (services_.upload_encoder) {
      try {
        services_.upload_encoder->begin();
      } catch (...) {  // the WAV goes up instead
        log_line("[Warn] Upload encoding not started: " + error_text(std::current_exception()));
      }
    }

    // The request starts while the user speaks, not at the release: the recording streams to a
    // service that takes it so, or at least a distant service's connection is opened.
    begin_early_upload();

    preview_.set_partial_text("");
    quick_insert_.forget_optimistic_insert();

    // Words typed as they come leave nothing for a quick insert to do.
    const bool live = live_typing_->begin(
        dictation_.active_app.get().value_or(""), [this](const std::string& first) {
          const std::string application = dictation_.active_app.get().value_or("");
          return framing_for(*dictation_.wording(), application, first).lead + first;
        });
    const bool quick = !live && quick_insert_.should_use_for_active_app();
    preview_.allow_quick_insert(quick);
    // The overlay shows the words heard so far when the built-in engine can find them for free.
    if (live || (!quick && dictation_.overlay_shown && services_.settings->transcribes_locally())) {
      preview_.start();
    }
    if (quick) {
      preview_.start();
      // The draft is pasted the moment the key comes up: what it replaces on the clipboard is
      // read now, while the user speaks.
      try {
        services_.tasks->run_in_background(
            [desktop = services_.desktop] { desktop->remember_clipboard(); });
      } catch (...) {  // without a thread to spare, the release reads it
      }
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
      if (services_.recordings && !press_audio_path_.empty()) {
        services_.recordings->discard();
      }
    } catch (...) {
    }
    press_audio_path_.clear();
    discard_upload();
    preview_.allow_quick_insert(false);
    recover();
    dictation_.set_hud_phase(HudState::ERROR);
  }
}

wording::DictationWording DictationController::wording_for(const std::string& application) const {
  if (!services_.wording) {
    // Without the wording files at all nothing changes the text, the spacing included.
    wording::DictationWording none;
    none.spacing = false;
    return none;
  }
  try {
    return services_.wording->for_application(application);
  } catch (...) {
    log_line("[Warn] Wording files not read: " + error_text(std::current_exception()));
    return {};
  }
}

bool DictationController::end_hold(bool give_back_cancel_key) {
  if (dictation_.state() != AppState::RECORDING) {
    return false;
  }
  if (give_back_cancel_key) {
    release_cancel_key();
  }
  dictation_.set_recording_started_at(0.0);
  preview_.stop();
  return true;
}

void DictationController::end_recording() {
  // Escape keeps cancelling while the dictation is processed; the run gives the key back.
  if (!end_hold(false)) {
    return;
  }
  struct GiveBackUnlessProcessing {
    DictationController& controller;
    bool processing = false;
    ~GiveBackUnlessProcessing() {
      if (!processing) {
        controller.release_cancel_key();
      }
    }
  } cancel_key{*this};
  // The words typed live stay where they are; the clipboard they went through is put back
  // unless the processing run takes that over.
  struct PutBackUnlessProcessing {
    LiveTyping& typing;
    LiveTyped typed;
    bool processing = false;
    ~PutBackUnlessProcessing() {
      if (!processing) {
        typing.put_back_clipboard(typed);
      }
    }
  } live{*live_typing_, live_typing_->close()};

  // Only a retry's end can hold this now (a press in its error state began this hold): wait for
  // it rather than leave the hold neither recording nor processed.
  const std::lock_guard lock(processing_lock_);
  // Once the audio is on its way, a failure here must still leave the dictation in the history.
  HistoryEntry entry = new_entry();
  entry.started_at = press_started_at_;
  bool have_audio = false;
  try {
    ++runs_;
    dictation_.set_state(AppState::PROCESSING);
    dictation_.set_hud_phase(HudState::PROCESSING, false);
    std::optional<WavBytes> wav_bytes = services_.recorder->stop_recording();

    if (!wav_bytes || wav_bytes->empty()) {
      discard_upload();
      if (services_.recordings && !press_audio_path_.empty()) {
        services_.recordings->discard();
      }
      nothing_heard(std::move(entry), "No audio recorded", "no audio recorded");
      return;
    }
    // Silence or a slip of the finger is not worth an upload.
    const AudioEnergy energy = measure_wav(*wav_bytes);
    entry.duration = energy.seconds;
    if (energy.too_short() || energy.silent()) {
      discard_upload();
      if (services_.recordings && !press_audio_path_.empty()) {
        services_.recordings->discard();
      }
      log_line("[Audio] Nothing heard: " + std::to_string(energy.seconds) + " s, peak " +
               std::to_string(energy.peak) + ", rms " + std::to_string(energy.rms));
      nothing_heard(std::move(entry), "Nothing heard \u2014 check the microphone",
                    energy.too_short() ? "too short" : "silence");
      return;
    }
    if (services_.recordings && !press_audio_path_.empty()) {
      services_.recordings->finish(*wav_bytes);
      entry.audio_path = press_audio_path_;
    }
    have_audio = true;

    std::string draft;
    if (preview_.quick_insert_allowed()) {
      draft = preview_.draft();
    }
    preview_.allow_quick_insert(false);

    std::optional<OpusBytes> opus = finish_upload(*wav_bytes);
    const std::shared_ptr<EarlyUpload> early = std::move(early_upload_);
    dictation_.begin_upload(now_seconds());
    services_.tasks->run_in_background([this, wav = std::move(*wav_bytes), opus = std::move(opus),
                                        draft, entry, early, typed = live.typed]() mutable {
      process_audio(wav, draft, std::move(entry), opus ? &*opus : nullptr, &typed, early);
      // Escape belongs to the front application again, unless a new hold has taken it.
      dispatch([this] {
        if (dictation_.state() != AppState::RECORDING) {
          release_cancel_key();
        }
      });
    });
    cancel_key.processing = true;
    live.processing = true;
  } catch (...) {
    early_upload_.reset();  // ends its request unfinished
    const std::string reason = error_text(std::current_exception());
    log_line("Error in hotkey release: " + reason);
    recover();
    dictation_.set_hud_phase(HudState::ERROR);
    if (have_audio) {
      entry.outcome = DictationOutcome::failed;
      entry.reason = reason;
      remember(entry);
    }
  }
}

void DictationController::cancel_recording() {
  if (dictation_.state() == AppState::PROCESSING) {
    // The upload ends and nothing is pasted; the run says so and keeps the recording.
    dictation_.upload.cancelled = true;
    log_line("[Cancel] Cancelling the dictation being processed");
    return;
  }
  if (!end_hold()) {
    return;
  }
  // What was typed live stays (nothing is ever taken back); the clipboard goes back.
  live_typing_->put_back_clipboard(live_typing_->close());
  preview_.allow_quick_insert(false);
  discard_upload();
  try {
    services_.recorder->cancel_recording();
  } catch (...) {
    log_line("[Warn] Cancelling the recording failed: " + error_text(std::current_exception()));
  }
  // A cancelled recording is one the user chose to throw away: its file goes too.
  if (services_.recordings && !press_audio_path_.empty()) {
    try {
      services_.recordings->discard();
    } catch (...) {
      log_line("[Warn] Recording file not removed: " + error_text(std::current_exception()));
    }
  }
  press_audio_path_.clear();
  log_line("[Cancel] Recording cancelled; nothing was sent");
  dictation_.set_state(AppState::IDLE);
  dictation_.set_hud_phase(HudState::IDLE, false);
  play(*services_.desktop, "Funk");
  notify(*services_.desktop, NOTICE_TITLE, "Recording cancelled");
}

void DictationController::begin_early_upload() noexcept {
  try {
    EncodedSoFar encoded;
    if (auto encoder = services_.upload_encoder) {
      encoded = [encoder](std::size_t from, OpusBytes& out) {
        return encoder->copy_encoded(from, out);
      };
    }
    early_upload_ = services_.speech->begin_early_upload(
        dictation_.dictation_language(), dictation_.dictation_hints(), std::move(encoded));
  } catch (...) {  // the release's request goes as usual
    log_line("[Warn] Early upload not started: " + error_text(std::current_exception()));
  }
}

void DictationController::discard_upload() noexcept {
  // Ended before its body's end, the hold's request is never transcribed.
  if (early_upload_) {
    early_upload_->abort();
    early_upload_.reset();
  }
  try {
    if (services_.upload_encoder) {
      services_.upload_encoder->discard();
    }
  } catch (...) {
    log_line("[Warn] Upload encoding not ended: " + error_text(std::current_exception()));
  }
}

std::optional<OpusBytes> DictationController::finish_upload(const WavBytes& whole) noexcept {
  try {
    if (services_.upload_encoder) {
      return services_.upload_encoder->finish(whole);
    }
  } catch (...) {  // the WAV goes up instead
    log_line("[Warn] Upload encoding failed: " + error_text(std::current_exception()));
  }
  return std::nullopt;
}

// Queues the handler behind the presses and releases already posted, so they do not run at the
// same time. Before the first listener there is no executor, and the handler runs at once on the
// caller's thread.
void DictationController::dispatch(HotkeyHandler handler) {
  if (hotkey_dispatch_) {
    hotkey_dispatch_->post(std::move(handler));
  } else {
    handler();
  }
}

// Blanks and case do not matter, so " Toggle " counts; any other value, an empty one included,
// means hold.
bool DictationController::toggle_mode() const {
  return text::to_lower(text::trim(services_.settings->HOTKEY_MODE())) == "toggle";
}

void DictationController::grab_cancel_key() {
  if (hotkey_listener_) {
    // The key's callback only posts the cancel. Run directly, it could overlap with a release that
    // is being handled on the executor's thread.
    hotkey_listener_->grab_cancel_key([this] { dispatch([this] { cancel_recording(); }); });
  }
}

// Called on the way out of a recording, also from an exception handler, so a failure is logged and
// does not stop the steps that follow.
void DictationController::release_cancel_key() noexcept {
  try {
    if (hotkey_listener_) {
      hotkey_listener_->release_cancel_key();
    }
  } catch (...) {
    log_line("[Warn] Could not give the cancel key back: " + error_text(std::current_exception()));
  }
}

}  // namespace tovira
