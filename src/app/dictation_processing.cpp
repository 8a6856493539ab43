// The processing run of one dictation: transcribe, refine and deliver, after a quick insert or
// by a full paste.
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "app/audio_energy.h"
#include "app/dictation_controller.h"
#include "app/dictation_notices.h"
#include "app/error_text.h"
#include "app/feedback.h"
#include "app/refinement.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/service_errors.h"
#include "common/text.h"

namespace tovira {

// The way in for a recording with no entry yet: the duration is measured from the WAV itself, and
// the overload below does the rest.
void DictationController::process_audio(const WavBytes& wav_bytes, const std::string& draft_text) {
  HistoryEntry entry = new_entry();
  entry.duration = measure_wav(wav_bytes).seconds;
  process_audio(wav_bytes, draft_text, std::move(entry));
}

// Wraps process_audio_run() so that the steps after it happen on success, cancel and failure
// alike. The entry is taken by value because the run fills it in as it goes.
void DictationController::process_audio(const WavBytes& wav_bytes, const std::string& draft_text,
                                        HistoryEntry entry, const OpusBytes* opus, LiveTyped* typed,
                                        const std::shared_ptr<EarlyUpload>& early) {
  // No newer run can begin before this one leaves PROCESSING: this is its number.
  const std::uint64_t run = runs_.load();
  try {
    process_audio_run(wav_bytes, draft_text, entry, opus, typed, early.get());
  } catch (...) {
    // Only a failure inside a failure path gets here.
    try {
      // The log line may throw as well, and a second throw must not skip the clean-up below.
      log_line("Processing error: " + error_text(std::current_exception()));
    } catch (...) {
    }
  }
  // Outside the try on purpose: live typing's clipboard is put back after a failed or cancelled
  // run too.
  if (typed != nullptr) {
    live_typing_->put_back_clipboard(*typed);
  }
  dictation_.end_upload();
  // Whatever happened above, the run never ends with the hotkey dead.
  end_run(run);
}

// Gives the state back to IDLE only for the run that still owns it. Each retry raises runs_, so an
// older run that finishes late finds another number and leaves the newer one's state alone. If the
// run already went to IDLE itself, replace_state() finds no PROCESSING and changes nothing.
void DictationController::end_run(std::uint64_t run) noexcept {
  if (runs_.load() != run) {
    return;  // a newer dictation owns the state now
  }
  try {
    dictation_.replace_state(AppState::PROCESSING, AppState::IDLE);
  } catch (...) {
    if (dictation_.state() == AppState::PROCESSING) {
      dictation_.store_state(AppState::IDLE);
    }
  }
}

// Gets the final transcript by the cheapest way left. An early upload that can be completed with
// the Opus bytes answers first; otherwise the whole recording goes in an ordinary request. Both
// ways are given dictation_.upload, which carries the progress and the cancel flag.
std::string DictationController::transcribe_final(const WavBytes& wav_bytes, const OpusBytes* opus,
                                                  const std::string& language,
                                                  const SpeechHints& hints, EarlyUpload* early) {
  if (early != nullptr && opus == nullptr) {
    early->abort();  // nothing to end its body with: the WAV goes instead
  } else if (early != nullptr) {
    // An empty result means that the early upload gave no transcript, so control falls through to
    // the ordinary request below.
    if (std::optional<std::string> streamed = early->finish(*opus, &dictation_.upload)) {
      return *streamed;
    }
  }
  return services_.speech->transcribe_with_hints(wav_bytes, opus, language, &dictation_.upload,
                                                 hints);
}

// Takes one dictation from audio to delivered text and fills in the entry on the way. A draft may
// be pasted first and replaced later; without one, the text goes in after transcription,
// refinement and rewriting. The two flags below decide what a failure means: before any paste it
// fails the dictation, after a quick paste the draft stays as the result, and after delivery only
// the later steps are reported.
void DictationController::process_audio_run(const WavBytes& wav_bytes,
                                            const std::string& draft_text, HistoryEntry& entry,
                                            const OpusBytes* opus, LiveTyped* typed,
                                            EarlyUpload* early) {
  bool quick_pasted = false;
  bool delivered = false;
  std::string quick_text;
  try {
    // With a draft to paste, the full transcript is asked for at once and the draft goes in while
    // it is on its way. The future waits for the request in its destructor, so the audio outlives
    // it whatever happens here.
    std::future<std::string> transcript;
    const std::string language = dictation_.dictation_language();
    const SpeechHints hints = dictation_.dictation_hints();
    // Noted before the request goes out, so that an entry of a failed transcription names its
    // engine as well.
    entry.engine = services_.speech->engine_for(hints);
    if (!text::trim(draft_text).empty()) {
      transcript =
          std::async(std::launch::async, [this, &wav_bytes, opus, &language, &hints, early] {
            return transcribe_final(wav_bytes, opus, language, hints, early);
          });
    }
    const std::string application = dictation_.active_app.get().value_or("");
    // Passed to the quick insert as a callback, so the draft is framed by the same rules as a full
    // paste.
    const auto frame = [this, &application](const std::string& text) {
      return framing_for(*dictation_.wording(), application, text);
    };
    // A value means the draft is in the application, and it is the text that went in, which may
    // differ from draft_text. The paste is remembered with its framing, since that is what the
    // next framing has to follow on from.
    if (std::optional<std::string> inserted = quick_insert_.insert_draft(draft_text, frame)) {
      quick_pasted = true;
      quick_text = *inserted;
      remember_paste(quick_insert_.framing().around(quick_text), application);
    }

    // Without a draft no request is under way yet, so it is made here on this thread. With one,
    // get() waits for the answer and rethrows the request's exception, so both ways end in the
    // same catch blocks.
    const std::string raw = transcript.valid()
                                ? transcript.get()
                                : transcribe_final(wav_bytes, opus, language, hints, early);
    entry.raw_text = raw;
    // A cancel counts only while no draft is in the application. It is checked here, again after
    // refinement, and in the TranscriptionError handler, because an interrupted request can also
    // come back as an error.
    if (!quick_pasted && dictation_.upload.cancelled) {
      processing_cancelled(entry, typed);
      return;
    }
    // An empty final transcript doesn't take back a draft: the quick text is counted and recorded
    // as the result. With nothing pasted, the entry says that nothing was heard.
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

    // Works on a result of its own: entry.raw_text keeps the transcript as it came, so the history
    // can hold both.
    std::string final_text = refined_if_enabled(
        *services_.speech, dictation_.dictation_refines(), raw,
        "[Error] Refine failed: ", [this](const std::string& why) { refinement_failed(why); },
        hints);
    // Refinement takes time as well, and this is the last point at which a cancel keeps the text
    // from being pasted.
    if (!quick_pasted && dictation_.upload.cancelled) {
      processing_cancelled(entry, typed);
      return;
    }
    log_line("");
    log_line("\U0001F4DD Input:  " + raw);
    log_line("\u2728 Output: " + final_text);

    // The user's replacements and spoken punctuation have the last word over the model's.
    const std::string rewritten = dictation_.wording()->rewrite(final_text, language);
    if (rewritten != final_text) {
      log_line("[Wording] Rewritten: " + rewritten);
    }
    // Trimmed after the rewrite, as replacements can leave blanks at the ends or nothing but
    // blanks; the latter then counts as empty text below.
    final_text = text::trim(rewritten);
    entry.final_text = final_text;
    // The assumption for the delivery below; the paths that end on the clipboard overwrite it.
    entry.outcome = DictationOutcome::pasted;
    if (!final_text.empty()) {
      if (quick_pasted) {
        // A value is the reason why the final text did not take the draft's place. The record of
        // the draft's paste is then left as it was, because the final text was not put in.
        if (std::optional<std::string> left = quick_insert_.deliver_final(quick_text, final_text)) {
          entry.outcome = DictationOutcome::clipboard;
          entry.reason = *left;
        } else {
          // The final text is in the draft's place, with the draft's framing.
          remember_paste(quick_insert_.framing().around(final_text), application);
        }
      } else if (typed != nullptr && !typed->words.empty()) {
        paste_after_typing(entry, *typed, final_text);
      } else {
        paste_final(entry, final_text);
      }
      // From here on an error without a quick paste no longer goes to fail(), which would report a
      // dictation as failed after its text was handed over.
      delivered = true;
      services_.stats->record_dictation(final_text, dictation_.active_app.get());
      log_line("\U0001F4CD App: " + dictation_.active_app.get().value_or("Unknown"));
      log_line("");
      play(*services_.desktop, "Pop");
    } else {
      entry.outcome = DictationOutcome::nothing_heard;
      entry.reason = "empty text after refinement";
    }
    remember(entry);
    dictation_.set_state(AppState::IDLE);
    check_recording_kept(entry.audio_path);
    apply_retention();
  } catch (const TranscriptionError& error) {
    // Cancelling can make the request fail, so the flag is asked before the error is taken for a
    // real failure.
    if (!quick_pasted && dictation_.upload.cancelled) {
      processing_cancelled(entry, typed);
      return;
    }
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
    // The notification gets the short form, while the full error text goes along as the reason.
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
      remember(entry);
      dictation_.set_hud_phase(HudState::ERROR);
      recover();
      return;
    }
    fail(entry, "Processing failed", reason);
  }
}

// Finishes a dictation whose first words were typed live: deliver_rest() adds what is missing and
// the mode's closing text. The caller has already set the outcome to pasted, so only the other two
// results change it.
void DictationController::paste_after_typing(HistoryEntry& entry, LiveTyped& typed,
                                             const std::string& dictated) {
  // Holds its own reference, so the wording stays alive and the same throughout, even if
  // set_wording() puts in another one meanwhile.
  const auto chosen = dictation_.wording();
  const std::string application = dictation_.active_app.get().value_or("");
  const LiveTyping::Rest rest = live_typing_->deliver_rest(typed, dictated, chosen->after);
  if (rest == LiveTyping::Rest::PASTED) {
    // Kept on success too: the entry then tells how the typed words and the final text differ.
    entry.reason = typed.difference;
    dictation_.set_hud_phase_with_text(HudState::FINAL_VERIFIED, dictated);
    remember_paste(dictated + chosen->after, application);
    return;
  }
  // The whole text is not in place, so the next dictation must not be framed as if it followed on
  // from it.
  remember_paste(std::nullopt, application);
  const bool copied = rest == LiveTyping::Rest::ON_CLIPBOARD;
  entry.outcome = DictationOutcome::clipboard;
  entry.reason = copied ? "the rest after the words typed live could not be pasted"
                        : "neither the rest's paste nor the clipboard worked";
  dictation_.set_hud_phase(HudState::FALLBACK_COPIED);
  notify(*services_.desktop, NOTICE_TITLE,
         copied ? "Could not paste the rest: the whole text is on the clipboard"
                : "Could not paste the rest or copy it: the text is in the history");
}

// Brings together what a framing depends on: the last paste, the application in front, the new
// text and the time. The quick insert, the full paste and the retry all come through here.
wording::Framing DictationController::framing_for(const wording::DictationWording& chosen,
                                                  const std::string& application,
                                                  const std::string& text) const {
  return chosen.framing(last_paste_.get(), application, text, now_seconds());
}

// Keeps the last paste for framing_for(). No value clears the record, which callers do when a
// paste failed and the text before the cursor is no longer known.
void DictationController::remember_paste(const std::optional<std::string>& pasted,
                                         const std::string& application) {
  if (!pasted) {
    last_paste_.set(std::nullopt);
    return;
  }
  last_paste_.set(wording::paste_record(application, *pasted, now_seconds()));
}

// Pastes the framed text, but shows the overlay and the caller's entry only the dictated words.
// When the paste fails, the framed text is copied instead, and the entry's reason is settled in
// steps: a failed copy outranks a desktop that cannot paste, and that outranks the plain keystroke
// failure.
void DictationController::paste_final(HistoryEntry& entry, const std::string& dictated) {
  log_line("[Final] No quick insert detected; doing full paste now");
  const std::string application = dictation_.active_app.get().value_or("");
  const std::string final_text =
      framing_for(*dictation_.wording(), application, dictated).around(dictated);
  if (paste_restoring_clipboard(final_text)) {
    dictation_.set_hud_phase_with_text(HudState::FINAL_VERIFIED, dictated);
    remember_paste(final_text, application);
  } else {
    remember_paste(std::nullopt, application);
    // The keystroke (or the clipboard) failed: the text must at least be where the user
    // can paste it by hand, and the user must know.
    entry.outcome = DictationOutcome::clipboard;
    entry.reason = "the paste keystroke failed";
    // A desktop that cannot paste at all says why, and has told the user once already.
    const std::string unavailable = services_.desktop->paste_unavailable();
    const bool copied = services_.desktop->copy_to_clipboard(final_text);
    if (!copied) {
      entry.reason = "neither the paste nor the clipboard worked";
    } else if (!unavailable.empty()) {
      entry.reason = unavailable;
    }
    log_line("[Final] Paste failed: " + entry.reason);
    dictation_.set_hud_phase(HudState::FALLBACK_COPIED);
    // Silent in one case only: the desktop cannot paste and the copy worked. A failed copy is
    // always told, as the text is then only in the history.
    if (!copied || unavailable.empty()) {
      notify(*services_.desktop, NOTICE_TITLE,
             copied ? "Could not paste: the text is on the clipboard"
                    : "Could not paste or copy: the text is in the history");
    }
  }
}

// Closes a cancelled run: entry, log, state, overlay, sound and notification. With 12 words typed
// live, the reason reads "cancelled while processing; 12 words typed while speaking stay".
void DictationController::processing_cancelled(HistoryEntry& entry,
                                               const LiveTyped* typed) noexcept {
  entry.outcome = DictationOutcome::failed;
  entry.reason = "cancelled while processing";
  // Words typed while the key was held are in the application and stay there (nothing typed is
  // taken back), so the log must not say that nothing was pasted.
  const std::size_t typed_words = typed != nullptr ? typed->words.size() : 0;
  if (typed_words > 0) {
    entry.reason += "; " + std::to_string(typed_words) + " words typed while speaking stay";
  }
  remember(entry);
  try {
    log_line(typed_words > 0 ? "[Cancel] Dictation cancelled while processing; the " +
                                   std::to_string(typed_words) +
                                   " words typed while speaking stay, nothing more was pasted"
                             : std::string("[Cancel] Dictation cancelled while processing; "
                                           "nothing was pasted"));
    dictation_.set_state(AppState::IDLE);
    // Not sticky, so the overlay isn't held in this phase.
    dictation_.set_hud_phase(HudState::IDLE, false);
    play(*services_.desktop, "Funk");
  } catch (...) {
    // The log, the glyph or the sound may throw; the state must reach IDLE even so, or the hotkey
    // would stay blocked.
    dictation_.store_state(AppState::IDLE);
  }
  // Only a recording that is on disk is said to be kept.
  notify(*services_.desktop, NOTICE_TITLE,
         entry.audio_path.empty()
             ? "Dictation cancelled"
             : "Dictation cancelled: the recording is kept (Retry Last Failed sends it)");
}

// A failure of the statistics is logged and not passed on, since the text is already in place and
// the caller still has the state to settle.
void DictationController::count_dictation(const std::string& text) noexcept {
  try {
    services_.stats->record_dictation(text, dictation_.active_app.get());
  } catch (...) {
    log_line("[Warn] Could not count dictation: " + error_text(std::current_exception()));
  }
}

// The quick text stays as the dictation's result. Whatever fails here, the state ends at IDLE.
void DictationController::keep_quick_text(const std::string& quick_text,
                                          const std::string& log_text,
                                          const std::string& message) noexcept {
  // Each step has a try of its own, so a failed log line or overlay change doesn't keep the later
  // ones from running.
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
    // set_state() stores before it shows, so what threw was the showing. store_state() skips the
    // glyph and the log but still runs the change hook.
    dictation_.store_state(AppState::IDLE);
  }
  notify(*services_.desktop, "Tovira", message);
}

}  // namespace tovira
