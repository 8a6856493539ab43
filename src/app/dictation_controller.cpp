// The hold-to-talk cycle: press, release and the processing run of one dictation.
#include "app/dictation_controller.h"

#include <exception>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/audio_energy.h"
#include "app/error_text.h"
#include "app/feedback.h"
#include "app/refinement.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/service_errors.h"
#include "common/text.h"

namespace tovira {

namespace {

constexpr const char* TITLE = "Voice to Text";
// How far back "paste last" looks for a dictation that produced text.
constexpr std::size_t RECENT_SEARCH = 20;
// Added by fail() only when the entry has a recording on file; the leading line break sets it
// apart from the failure text.
constexpr const char* RETRY_HINT =
    "\nThe recording is kept: choose \"Retry Last Failed\" in the menu to send it again.";

// What the failure notification shows of a transcription error: the server's own message when
// its answer carried one, else the start of the error text.
std::string shown_failure(const std::string& what) {
  // The text taken apart here reads "Transcription failed with status 401: " followed by the
  // server's answer. If that is {"error":{"message":"Bad key"}}, the user sees "Bad key"; any
  // other shape falls through to the first 50 characters of the whole text.
  static const std::string status_lead = "Transcription failed with status ";
  if (what.rfind(status_lead, 0) == 0) {
    const auto colon = what.find(": ", status_lead.size());
    if (colon != std::string::npos) {
      // With exceptions turned off, a body that is not JSON parses to a discarded value;
      // is_object() is false for it, so an HTML error page ends at the fallback.
      const auto body = nlohmann::json::parse(what.substr(colon + 2), nullptr, false);
      if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        const auto& message = body["error"].value("message", nlohmann::json());
        if (message.is_string() && !text::trim(message.get<std::string>()).empty()) {
          return text::prefix(text::trim(message.get<std::string>()), 120);
        }
      }
    }
  }
  return text::prefix(what, 50);
}

// Surrounding blanks are ignored, upper and lower case are not.
bool same_app(const std::string& a, const std::string& b) {
  return text::trim(a) == text::trim(b);
}

// An empty name and "Unknown" both mean that the application could not be told; retry_run then
// pastes without comparing it to the one in front.
bool known_app(const std::string& app) {
  const std::string name = text::trim(app);
  return !name.empty() && name != "Unknown";
}

}  // namespace

DictationController::DictationController(DictationState& dictation, LivePreview& preview,
                                         QuickInsert& quick_insert, const AppServices& services)
    : dictation_(dictation), preview_(preview), quick_insert_(quick_insert), services_(services) {}

DictationController::~DictationController() {
  // The source of new presses is stopped first. The executor is dropped here, in the body, because
  // a handler it still runs uses other members, which all exist until the body ends.
  if (hotkey_listener_) {
    hotkey_listener_->stop();
  }
  preview_.stop();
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

// Starts a dictation from IDLE and ignores the request in any other state, so a press during
// PROCESSING or ERROR has no effect. A failure ends in ERROR with a timer that leads back to IDLE.
void DictationController::begin_recording() {
  if (dictation_.state() != AppState::IDLE) {
    return;
  }
  // Refused before the state changes, so there is nothing to undo and the next press is taken as
  // usual.
  if (services_.settings->ENABLE_GATEWAY_MENU() && services_.settings->OPENAI_API_KEY().empty()) {
    notify(*services_.desktop, "Tovira", "Set API key via Gateway menu");
    return;
  }
  try {
    // The application in front is noted at the press: the history entry and the statistics use
    // this one even if the user switches windows later.
    dictation_.active_app.set(services_.desktop->get_active_app());
    dictation_.set_state(AppState::RECORDING);
    dictation_.set_hud_phase(HudState::RECORDING, false);
    play(*services_.desktop, "Ping");
    // From the moment the recording shows, the microphone's start included.
    grab_cancel_key();

    // An empty path means that this press has no file. It is cleared before the microphone starts,
    // so that a failure cannot discard or attach the recording of an earlier press.
    press_audio_path_.clear();
    press_started_at_ = now_seconds();
    // A recorder that does not start is reported by value: the cancel key is given back and the
    // state goes through ERROR, without touching the recordings store, which has not begun a file
    // yet.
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

    if (services_.recordings) {
      // The file is a second copy for a later retry. When it cannot be started, the dictation goes
      // on with an empty path and its failure message leaves the retry hint out.
      try {
        press_audio_path_ = services_.recordings->begin();
      } catch (...) {
        log_line("[Warn] Recording file not started: " + error_text(std::current_exception()));
      }
    }

    // A distant service's connection is opened while the user speaks, not at the release.
    services_.speech->warm_up();

    // Text from the previous hold is dropped before the preview can start; otherwise a short hold
    // could paste an old draft.
    preview_.set_partial_text("");
    quick_insert_.forget_optimistic_insert();

    // Decided once, at the press, for the application then in front; end_recording reads the
    // answer back through quick_insert_allowed().
    const bool quick = quick_insert_.should_use_for_active_app();
    preview_.allow_quick_insert(quick);
    if (quick) {
      preview_.start();
      // The draft is pasted the moment the key comes up: what it replaces on the clipboard is
      // read now, while the user speaks.
      try {
        // The task takes the desktop handle and not `this`, so it does not lean on the controller.
        services_.tasks->run_in_background(
            [desktop = services_.desktop] { desktop->remember_clipboard(); });
      } catch (...) {  // without a thread to spare, the release reads it
      }
    }

    // Set after the set-up above, whereas press_started_at_ was read before the recorder started;
    // the second one becomes the start time in the history.
    dictation_.set_recording_started_at(now_seconds());
    dictation_.set_hud_phase(HudState::RECORDING, false);
  } catch (...) {
    // Not expected (the desktop and the recorder report failure by value); still, a half-started
    // press must not leave the hotkey dead.
    log_line("Error in hotkey press: " + error_text(std::current_exception()));
    // Undoes the press from whatever point it reached: cancel key, recorder, file and quick-insert
    // permission, and then recover() puts the state on its way back to IDLE.
    release_cancel_key();
    try {
      services_.recorder->cancel_recording();
      if (services_.recordings && !press_audio_path_.empty()) {
        services_.recordings->discard();
      }
    } catch (...) {
    }
    press_audio_path_.clear();
    preview_.allow_quick_insert(false);
    recover();
    dictation_.set_hud_phase(HudState::ERROR);
  }
}

// Turns the running recording into audio, drops what holds no speech and hands the rest to a
// background task, so the hotkey's thread does not wait for the speech service. Outside RECORDING
// it does nothing, which also covers the release after a refused press or a cancel.
void DictationController::end_recording() {
  if (dictation_.state() != AppState::RECORDING) {
    return;
  }
  // The cancel key is held only while recording; from here on it belongs to other programs again.
  release_cancel_key();
  dictation_.set_recording_started_at(0.0);
  // The preview is stopped before its draft is read further down.
  preview_.stop();

  std::unique_lock lock(processing_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  // Once the audio is on its way, a failure here must still leave the dictation in the history.
  HistoryEntry entry = new_entry();
  // new_entry() stamps the present moment, which here is the release; the history should show when
  // the user began to speak.
  entry.started_at = press_started_at_;
  bool have_audio = false;
  try {
    dictation_.set_state(AppState::PROCESSING);
    dictation_.set_hud_phase(HudState::PROCESSING, false);
    std::optional<WavBytes> wav_bytes = services_.recorder->stop_recording();

    if (!wav_bytes || wav_bytes->empty()) {
      if (services_.recordings && !press_audio_path_.empty()) {
        services_.recordings->discard();
      }
      nothing_heard(std::move(entry), "No audio recorded", "no audio recorded");
      return;
    }
    // Silence or a slip of the finger is not worth an upload.
    const AudioEnergy energy = measure_wav(*wav_bytes);
    // The length comes from the samples and not from the clock, so time spent starting the
    // microphone is not counted.
    entry.duration = energy.seconds;
    // A loud tap of 0.2 s is too short (the limit is 0.25). Three seconds with peak 0.01 and RMS
    // 0.001 are silent, but a peak of 0.02 alone is enough to be sent. Audio that measure_wav
    // cannot read counts as 0 seconds and also ends here.
    if (energy.too_short() || energy.silent()) {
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
      // The entry gets the path only after finish() has returned, so it does not point to a file
      // that was left incomplete by an exception.
      services_.recordings->finish(*wav_bytes);
      entry.audio_path = press_audio_path_;
    }
    have_audio = true;

    std::string draft;
    // The draft is used only if the press allowed it; the permission is then withdrawn so that it
    // does not carry over to the next dictation.
    if (preview_.quick_insert_allowed()) {
      draft = preview_.draft();
    }
    preview_.allow_quick_insert(false);

    // The audio is moved into the task, but the entry is copied: if the task cannot be started,
    // the handler below still needs it for the history.
    services_.tasks->run_in_background([this, wav = std::move(*wav_bytes), draft, entry]() mutable {
      process_audio(wav, draft, std::move(entry));
    });
  } catch (...) {
    const std::string reason = error_text(std::current_exception());
    log_line("Error in hotkey release: " + reason);
    recover();
    dictation_.set_hud_phase(HudState::ERROR);
    // Before the audio was accepted there is nothing worth an entry; after it, the dictation is
    // listed as failed, with its recording if there is one.
    if (have_audio) {
      entry.outcome = DictationOutcome::failed;
      entry.reason = reason;
      remember(entry);
    }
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

// Throws the recording away without sending it. It works only during RECORDING: once end_recording
// has moved on to PROCESSING, the audio is on its way and this call does nothing.
void DictationController::cancel_recording() {
  if (dictation_.state() != AppState::RECORDING) {
    return;
  }
  release_cancel_key();
  dictation_.set_recording_started_at(0.0);
  preview_.stop();
  preview_.allow_quick_insert(false);
  try {
    // A recorder that fails to cancel is logged and the rest still runs; otherwise the state would
    // stay at RECORDING and the next press would not be accepted.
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
  notify(*services_.desktop, "Voice to Text", "Recording cancelled");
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

// Shows the error and arranges the way back to IDLE. If set_state throws, the value is stored
// through store_state, so the state becomes ERROR in either case.
void DictationController::recover() {
  try {
    dictation_.set_state(AppState::ERROR);
  } catch (...) {
    dictation_.store_state(AppState::ERROR);
  }
  play(*services_.desktop, "Basso");
  schedule_return_to_idle();
}

// Presses are ignored until the state is IDLE again, so the hotkey depends on this step after an
// error.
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

// Statistics are secondary: a failure to count is logged and does not turn a dictation that worked
// into an error.
void DictationController::count_dictation(const std::string& text) noexcept {
  try {
    services_.stats->record_dictation(text, dictation_.active_app.get());
  } catch (...) {
    log_line("[Warn] Could not count dictation: " + error_text(std::current_exception()));
  }
}

// For audio that comes without an entry: the start time is now, the length is measured, and there
// is no recording path, so a failure offers no retry.
void DictationController::process_audio(const WavBytes& wav_bytes, const std::string& draft_text) {
  HistoryEntry entry = new_entry();
  entry.duration = measure_wav(wav_bytes).seconds;
  process_audio(wav_bytes, draft_text, std::move(entry));
}

void DictationController::process_audio(const WavBytes& wav_bytes, const std::string& draft_text,
                                        HistoryEntry entry) {
  try {
    process_audio_run(wav_bytes, draft_text, entry);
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
                                            const std::string& draft_text, HistoryEntry& entry) {
  // These two flags decide what a later exception means. After a quick paste the quick text stands
  // as the result; after delivery only the follow-up failed; with neither set the dictation itself
  // failed and goes through fail().
  bool quick_pasted = false;
  bool delivered = false;
  std::string quick_text;
  try {
    // With a draft to paste, the full transcript is asked for at once and the draft goes in while
    // it is on its way. The future waits for the request in its destructor, so the audio outlives
    // it whatever happens here.
    std::future<std::string> transcript;
    // Read once, so both ways of sending the request below use the same language.
    const std::string language = dictation_.language.get();
    if (!text::trim(draft_text).empty()) {
      transcript = std::async(std::launch::async, [this, &wav_bytes, language] {
        return services_.speech->transcribe_audio(wav_bytes, language);
      });
    }
    // No value means that nothing was pasted, and the final text then takes the full paste below.
    // Otherwise the returned text, not the draft, is what deliver_final compares and replaces.
    if (std::optional<std::string> inserted = quick_insert_.insert_draft(draft_text)) {
      quick_pasted = true;
      quick_text = *inserted;
    }

    // get() waits for the request and throws again here whatever it threw on its own thread, so
    // both ways reach the same handlers below.
    const std::string raw = transcript.valid()
                                ? transcript.get()
                                : services_.speech->transcribe_audio(wav_bytes, language);
    // Kept before the refinement, so the history still has the plain transcript if a later step
    // fails.
    entry.raw_text = raw;
    // An empty transcript is not an error here: a quick text that was already pasted stays and is
    // counted, and without one the entry says that nothing was heard.
    if (text::trim(raw).empty()) {
      if (quick_pasted) {
        count_dictation(quick_text);
        dictation_.set_hud_phase(HudState::QUICK_INSERTED);
        entry.final_text = quick_text;
        entry.outcome = DictationOutcome::pasted;
        entry.reason = "quick text kept: the final transcript was empty";
      } else {
        entry.outcome = DictationOutcome::nothing_heard;
        entry.reason = "empty transcript";
      }
      remember(entry);
      dictation_.set_state(AppState::IDLE);
      return;
    }

    // The switch is read now and not at the press, so a change made while the audio was being
    // transcribed already counts.
    std::string final_text = refined_if_enabled(*services_.speech, dictation_.refine_enabled.load(),
                                                raw, "[Error] Refine failed: ");
    log_line("");
    log_line("\U0001F4DD Input:  " + raw);
    log_line("\u2728 Output: " + final_text);

    // A refinement that leaves only blanks becomes empty here and takes the branch for nothing
    // heard.
    final_text = text::trim(final_text);
    entry.final_text = final_text;
    // Assumed at first; the branches below change it to clipboard when the text did not get into
    // the application.
    entry.outcome = DictationOutcome::pasted;
    if (!final_text.empty()) {
      if (quick_pasted) {
        // A returned value is the reason why the final text did not replace the quick one; no
        // value leaves the outcome at pasted.
        if (std::optional<std::string> left = quick_insert_.deliver_final(quick_text, final_text)) {
          entry.outcome = DictationOutcome::clipboard;
          entry.reason = *left;
        }
      } else {
        log_line("[Final] No quick insert detected; doing full paste now");
        if (services_.desktop->copy_and_paste(final_text)) {
          dictation_.set_hud_phase(HudState::FINAL_VERIFIED);
        } else {
          // The keystroke (or the clipboard) failed: the text must at least be where the user
          // can paste it by hand, and the user must know.
          entry.outcome = DictationOutcome::clipboard;
          entry.reason = "the paste keystroke failed";
          // A desktop that cannot paste at all says why, and has told the user once already.
          const std::string unavailable = services_.desktop->paste_unavailable();
          const bool copied = services_.desktop->copy_to_clipboard(final_text);
          // There are three outcomes. If the copy failed too, that is the reason and the user is
          // told. If the copy worked and the desktop has a standing reason, that one is recorded
          // without another notification. Otherwise the keystroke failed and the user is told to
          // paste by hand.
          if (!copied) {
            entry.reason = "neither the paste nor the clipboard worked";
          } else if (!unavailable.empty()) {
            entry.reason = unavailable;
          }
          log_line("[Final] Paste failed: " + entry.reason);
          dictation_.set_hud_phase(HudState::FALLBACK_COPIED);
          if (!copied || unavailable.empty()) {
            notify(*services_.desktop, TITLE,
                   copied ? "Could not paste: the text is on the clipboard"
                          : "Could not paste or copy: the text is in the history");
          }
        }
      }
      // Set before the statistics and the sound, so that an exception from them is not reported as
      // a lost dictation.
      delivered = true;
      services_.stats->record_dictation(final_text, dictation_.active_app.get());
      log_line("\U0001F4CD App: " + dictation_.active_app.get().value_or("Unknown"));
      log_line("");
      play(*services_.desktop, "Pop");
    } else {
      entry.outcome = DictationOutcome::nothing_heard;
      entry.reason = "empty text after refinement";
    }
    // The entry is stored before IDLE lets the next press in, and old recordings are removed only
    // afterwards, so that deleting files does not keep the hotkey waiting.
    remember(entry);
    dictation_.set_state(AppState::IDLE);
    apply_retention();
  } catch (const TranscriptionError& error) {
    // The user already has a usable text, so this does not go through ERROR: keep_quick_text
    // counts it, returns to IDLE and says that the final check failed.
    if (quick_pasted) {
      entry.final_text = quick_text;
      entry.outcome = DictationOutcome::pasted;
      entry.reason = std::string("quick text kept: ") + error.what();
      remember(entry);
      keep_quick_text(
          quick_text,
          std::string("[Warn] Final transcription failed after quick paste: ") + error.what(),
          "Used low-latency text (final verification failed)");
      return;
    }
    log_line(std::string("Transcription error: ") + error.what());
    // The user sees a shortened message, while the log and the history keep the full error.
    fail(entry, "Transcription failed: " + shown_failure(error.what()), error.what());
  } catch (...) {
    const std::string reason = error_text(std::current_exception());
    if (quick_pasted) {
      entry.final_text = quick_text;
      entry.outcome = DictationOutcome::pasted;
      entry.reason = "quick text kept: " + reason;
      remember(entry);
      keep_quick_text(quick_text, "[Warn] Processing failed after quick paste: " + reason,
                      "Used low-latency text");
      return;
    }
    log_line("Processing error: " + reason);
    if (delivered) {
      // The text reached its place; only what came after failed.
      recover();
      dictation_.set_hud_phase(HudState::ERROR);
      remember(entry);
      return;
    }
    fail(entry, "Processing failed", reason);
  }
}

// The common end of a dictation or a retry that produced no text. recover() comes before the
// notification, so the return to IDLE is already arranged if showing the message takes a while.
void DictationController::fail(HistoryEntry& entry, const std::string& shown,
                               const std::string& reason) noexcept {
  entry.outcome = DictationOutcome::failed;
  entry.reason = reason;
  recover();
  notify(*services_.desktop, TITLE, shown + (entry.audio_path.empty() ? "" : RETRY_HINT));
  try {
    dictation_.set_hud_phase(HudState::ERROR);
  } catch (...) {
  }
  remember(entry);
}

// Uses the same sound and ERROR state as a failure but records nothing_heard as the outcome.
// end_recording calls it before a path is set, so the entry refers to no recording.
void DictationController::nothing_heard(HistoryEntry entry, const std::string& message,
                                        const std::string& reason) noexcept {
  try {
    dictation_.set_state(AppState::ERROR);
  } catch (...) {
    dictation_.store_state(AppState::ERROR);
  }
  play(*services_.desktop, "Basso");
  notify(*services_.desktop, TITLE, message);
  schedule_return_to_idle();
  try {
    dictation_.set_hud_phase(HudState::ERROR);
  } catch (...) {
  }
  entry.outcome = DictationOutcome::nothing_heard;
  entry.reason = reason;
  remember(entry);
}

// A snapshot of the application, the language and the time at the moment of the call; an unknown
// application becomes an empty string.
HistoryEntry DictationController::new_entry() const {
  HistoryEntry entry;
  entry.started_at = now_seconds();
  entry.application = dictation_.active_app.get().value_or("");
  entry.language = dictation_.language.get();
  return entry;
}

// Stores the entry, or updates it if it was stored before. An id of 0 means not yet stored: the
// first call writes the new id back into the entry, so a second call changes the same record and
// adds no duplicate.
void DictationController::remember(HistoryEntry& entry) noexcept {
  if (!services_.history) {
    return;
  }
  try {
    if (entry.id != 0) {
      services_.history->update(entry);
    } else {
      entry.id = services_.history->add(entry);
    }
    // Counted only after the store accepted the change; the menu compares this number when it
    // opens to decide whether to rebuild.
    ++history_changes_;
  } catch (...) {
    log_line("[Warn] Could not keep the dictation in the history: " +
             error_text(std::current_exception()));
  }
}

// Deletes recordings by the list of those the history still wants to keep. A failure is logged
// only, since the dictation is finished by then.
void DictationController::apply_retention() noexcept {
  if (!services_.recordings) {
    return;
  }
  try {
    // Without a readable history nothing is known to be safe to delete.
    if (!services_.history) {
      return;
    }
    services_.recordings->apply_retention(services_.history->audio_to_keep());
  } catch (...) {
    log_line("[Warn] Recording retention failed: " + error_text(std::current_exception()));
  }
}

void DictationController::retry_last_failed() {
  if (!can_retry()) {
    return;
  }
  std::optional<HistoryEntry> entry = services_.history->last_retryable();
  if (!entry) {
    notify(*services_.desktop, TITLE, "No failed dictation to retry");
    return;
  }
  start_retry(*entry);
}

void DictationController::retry(const HistoryEntry& entry) {
  if (!can_retry()) {
    return;
  }
  if (!entry.retryable()) {
    notify(*services_.desktop, TITLE, "This dictation has no recording to send again");
    return;
  }
  start_retry(entry);
}

// Tells the user why a retry is not possible. IDLE is required because a retry uses the same
// state, speech service and desktop as a dictation.
bool DictationController::can_retry() {
  if (!services_.history || !services_.recordings) {
    notify(*services_.desktop, TITLE, "Nothing to retry: recordings are not kept");
    return false;
  }
  if (dictation_.state() != AppState::IDLE) {
    notify(*services_.desktop, TITLE, "Finish the current dictation first");
    return false;
  }
  return true;
}

void DictationController::start_retry(const HistoryEntry& entry) {
  // Set on the caller's thread before the task exists, so a press or a second retry in the
  // meantime is turned away by the check for IDLE.
  dictation_.set_state(AppState::PROCESSING);
  dictation_.set_hud_phase(HudState::PROCESSING, false);
  try {
    services_.tasks->run_in_background([this, entry] {
      const std::lock_guard lock(processing_lock_);
      retry_run(entry);
      // retry_run sets IDLE or ERROR on its own paths; this catches a run that ended without doing
      // so.
      if (dictation_.state() == AppState::PROCESSING) {
        try {
          dictation_.set_state(AppState::IDLE);
        } catch (...) {
          dictation_.store_state(AppState::IDLE);
        }
      }
    });
  } catch (...) {
    log_line("Retry error: " + error_text(std::current_exception()));
    recover();
  }
}

// Works on its own copy of the entry, whose id is kept, so remember() updates the failed record
// with the new result.
void DictationController::retry_run(HistoryEntry entry) {
  try {
    std::optional<WavBytes> wav = services_.recordings->read(entry.audio_path);
    if (!wav) {
      entry.reason = "the recording " + entry.audio_path + " is gone";
      // Cleared so that the entry no longer refers to a file that cannot be read.
      entry.audio_path.clear();
      recover();
      notify(*services_.desktop, TITLE, "The recording of that dictation is gone");
      remember(entry);
      return;
    }
    log_line("[Retry] Sending " + entry.audio_path + " again");
    // The language chosen now is used, not the one stored in the entry, so a dictation that went
    // wrong in one language can be sent again in another.
    const std::string raw = services_.speech->transcribe_audio(*wav, dictation_.language.get());
    entry.raw_text = raw;
    const std::string final_text = text::trim(refined_if_enabled(
        *services_.speech, dictation_.refine_enabled.load(), raw, "[Error] Refine failed: "));
    entry.final_text = final_text;
    if (final_text.empty()) {
      entry.outcome = DictationOutcome::nothing_heard;
      entry.reason = "empty transcript";
      remember(entry);
      dictation_.set_state(AppState::IDLE);
      notify(*services_.desktop, TITLE, "Nothing heard in that recording");
      apply_retention();
      return;
    }
    // Typed only into the application it was dictated into; anywhere else it waits on the
    // clipboard.
    const std::string front = services_.desktop->get_active_app();
    // A dictation made in "Notes" while "Mail" is in front goes to the clipboard. If the entry's
    // application is empty or "Unknown", there is nothing to compare and the text is pasted.
    if (known_app(entry.application) && !same_app(front, entry.application)) {
      entry.outcome = DictationOutcome::clipboard;
      entry.reason = "focus changed from " + entry.application + " to " + front;
      services_.desktop->copy_to_clipboard(final_text);
      dictation_.set_hud_phase(HudState::FALLBACK_COPIED);
      notify(*services_.desktop, TITLE,
             "Retried dictation copied to clipboard (" + entry.application +
                 " is no longer in front)");
    } else if (services_.desktop->copy_and_paste(final_text)) {
      entry.outcome = DictationOutcome::pasted;
      // The entry still carries the reason of the earlier failure, which no longer applies.
      entry.reason.clear();
      dictation_.set_hud_phase(HudState::FINAL_VERIFIED);
    } else {
      entry.outcome = DictationOutcome::clipboard;
      entry.reason = "the paste keystroke failed";
      services_.desktop->copy_to_clipboard(final_text);
      notify(*services_.desktop, TITLE, "Could not paste: the text is on the clipboard");
    }
    count_dictation(final_text);
    play(*services_.desktop, "Pop");
    remember(entry);
    dictation_.set_state(AppState::IDLE);
    apply_retention();
  } catch (const TranscriptionError& error) {
    log_line(std::string("Retry failed: ") + error.what());
    // The entry keeps its recording path, so the message offers the retry again.
    fail(entry, "Transcription failed: " + shown_failure(error.what()), error.what());
  } catch (...) {
    const std::string reason = error_text(std::current_exception());
    log_line("Retry failed: " + reason);
    fail(entry, "Processing failed", reason);
  }
}

void DictationController::paste_last() {
  std::optional<std::string> last;
  try {
    if (services_.history) {
      // Entries without text, such as failed or recovered ones, are passed over and the first one
      // with text is taken. If none of the 20 has any, the user is told that there is nothing.
      for (const HistoryEntry& entry : services_.history->recent(RECENT_SEARCH)) {
        if (!text::trim(entry.final_text).empty()) {
          last = entry.final_text;
          break;
        }
      }
    }
  } catch (...) {
    log_line("[Warn] History not readable: " + error_text(std::current_exception()));
  }
  if (!last) {
    notify(*services_.desktop, TITLE, "Nothing dictated yet");
    return;
  }
  paste_again(*last);
}

void DictationController::paste_again(const std::string& text) {
  // Runs in the background with its own copy of the text, so a slow paste does not hold up the
  // menu that asked for it.
  services_.tasks->run_in_background([this, text] {
    try {
      if (!services_.desktop->copy_and_paste(text)) {
        notify(*services_.desktop, TITLE, "Could not paste: the text is on the clipboard");
      }
    } catch (...) {
      log_line("[Warn] Paste again failed: " + error_text(std::current_exception()));
    }
  });
}

void DictationController::recover_recordings() {
  if (!services_.recordings) {
    return;
  }
  try {
    // The store repaired the files before the first recording; this only lists them.
    const std::vector<RecordingStore::Recovered> found = services_.recordings->recover();
    // Each recording becomes an entry without text and with the outcome recovered, which puts it
    // in the history with its path; remember() also raises the change count, so the menu shows it
    // at its next opening.
    for (const auto& recording : found) {
      HistoryEntry entry;
      entry.started_at = recording.started_at;
      entry.duration = recording.duration;
      entry.audio_path = recording.path;
      entry.outcome = DictationOutcome::recovered;
      entry.reason = "recording found after an unexpected exit";
      remember(entry);
    }
    if (found.empty()) {
      return;
    }
    log_line("[Recordings] Recovered " + std::to_string(found.size()) + " recording(s)");
    const std::string message =
        found.size() == 1
            ? std::string(
                  "Recovered a recording from before an unexpected exit: choose "
                  "\"Retry Last Failed\" to transcribe it")
            : "Recovered " + std::to_string(found.size()) +
                  " recordings from before an unexpected exit: choose \"Retry Last Failed\" to "
                  "transcribe the newest";
    // A notification may wait on the session bus: not on the start-up path.
    services_.tasks->run_in_background(
        [this, message] { notify(*services_.desktop, TITLE, message); });
  } catch (...) {
    log_line("[Warn] Recovering recordings failed: " + error_text(std::current_exception()));
  }
}

// The quick text stays as the dictation's result. Whatever fails here, the state ends at IDLE.
void DictationController::keep_quick_text(const std::string& quick_text,
                                          const std::string& log_text,
                                          const std::string& message) noexcept {
  // Each step is guarded on its own, so a failure in the log or the overlay cannot keep the state
  // from reaching IDLE.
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
