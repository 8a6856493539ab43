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

void DictationController::process_audio(const WavBytes& wav_bytes, const std::string& draft_text) {
  HistoryEntry entry = new_entry();
  entry.duration = measure_wav(wav_bytes).seconds;
  process_audio(wav_bytes, draft_text, std::move(entry));
}

void DictationController::process_audio(const WavBytes& wav_bytes, const std::string& draft_text,
                                        HistoryEntry entry, const OpusBytes* opus,
                                        const std::shared_ptr<EarlyUpload>& early) {
  // No newer run can begin before this one leaves PROCESSING: this is its number.
  const std::uint64_t run = runs_.load();
  try {
    process_audio_run(wav_bytes, draft_text, entry, opus, early.get());
  } catch (...) {
    // Only a failure inside a failure path gets here.
    try {
      log_line("Processing error: " + error_text(std::current_exception()));
    } catch (...) {
    }
  }
  dictation_.end_upload();
  // Whatever happened above, the run never ends with the hotkey dead.
  end_run(run);
}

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

std::string DictationController::transcribe_final(const WavBytes& wav_bytes, const OpusBytes* opus,
                                                  const std::string& language,
                                                  const SpeechHints& hints, EarlyUpload* early) {
  if (early != nullptr && opus == nullptr) {
    early->abort();  // nothing to end its body with: the WAV goes instead
  } else if (early != nullptr) {
    if (std::optional<std::string> streamed = early->finish(*opus, &dictation_.upload)) {
      return *streamed;
    }
  }
  return services_.speech->transcribe_with_hints(wav_bytes, opus, language, &dictation_.upload,
                                                 hints);
}

void DictationController::process_audio_run(const WavBytes& wav_bytes,
                                            const std::string& draft_text, HistoryEntry& entry,
                                            const OpusBytes* opus, EarlyUpload* early) {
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
    if (!text::trim(draft_text).empty()) {
      transcript =
          std::async(std::launch::async, [this, &wav_bytes, opus, &language, &hints, early] {
            return transcribe_final(wav_bytes, opus, language, hints, early);
          });
    }
    if (std::optional<std::string> inserted = quick_insert_.insert_draft(draft_text)) {
      quick_pasted = true;
      quick_text = *inserted;
    }

    const std::string raw = transcript.valid()
                                ? transcript.get()
                                : transcribe_final(wav_bytes, opus, language, hints, early);
    entry.raw_text = raw;
    if (!quick_pasted && dictation_.upload.cancelled) {
      processing_cancelled(entry);
      return;
    }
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

    std::string final_text = refined_if_enabled(
        *services_.speech, dictation_.dictation_refines(), raw,
        "[Error] Refine failed: ", [this](const std::string& why) { refinement_failed(why); },
        hints);
    if (!quick_pasted && dictation_.upload.cancelled) {
      processing_cancelled(entry);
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
    final_text = text::trim(rewritten);
    entry.final_text = final_text;
    entry.outcome = DictationOutcome::pasted;
    if (!final_text.empty()) {
      if (quick_pasted) {
        if (std::optional<std::string> left = quick_insert_.deliver_final(quick_text, final_text)) {
          entry.outcome = DictationOutcome::clipboard;
          entry.reason = *left;
          remember_paste(std::nullopt);
        } else {
          remember_paste(final_text);
        }
      } else {
        paste_final(entry, final_text);
      }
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
    if (!quick_pasted && dictation_.upload.cancelled) {
      processing_cancelled(entry);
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

std::string DictationController::as_pasted(const std::string& final_text) const {
  const auto chosen = dictation_.wording();
  std::string pasted = chosen->before + final_text + chosen->after;
  if (chosen->before.empty() && chosen->spacing &&
      wording::needs_leading_space(last_paste_.get(), dictation_.active_app.get().value_or(""),
                                   final_text, now_seconds())) {
    log_line("[Spacing] A space goes first: the last paste here ended a sentence");
    pasted.insert(0, " ");
  }
  return pasted;
}

void DictationController::remember_paste(const std::optional<std::string>& pasted) {
  if (!pasted) {
    last_paste_.set(std::nullopt);
    return;
  }
  last_paste_.set(
      wording::paste_record(dictation_.active_app.get().value_or(""), *pasted, now_seconds()));
}

void DictationController::paste_final(HistoryEntry& entry, const std::string& dictated) {
  log_line("[Final] No quick insert detected; doing full paste now");
  const std::string final_text = as_pasted(dictated);
  if (paste_restoring_clipboard(final_text)) {
    dictation_.set_hud_phase(HudState::FINAL_VERIFIED);
    remember_paste(final_text);
  } else {
    remember_paste(std::nullopt);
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
    if (!copied || unavailable.empty()) {
      notify(*services_.desktop, NOTICE_TITLE,
             copied ? "Could not paste: the text is on the clipboard"
                    : "Could not paste or copy: the text is in the history");
    }
  }
}

void DictationController::processing_cancelled(HistoryEntry& entry) noexcept {
  entry.outcome = DictationOutcome::failed;
  entry.reason = "cancelled while processing";
  remember(entry);
  try {
    log_line("[Cancel] Dictation cancelled while processing; nothing was pasted");
    dictation_.set_state(AppState::IDLE);
    dictation_.set_hud_phase(HudState::IDLE, false);
    play(*services_.desktop, "Funk");
  } catch (...) {
    dictation_.store_state(AppState::IDLE);
  }
  // Only a recording that is on disk is said to be kept.
  notify(*services_.desktop, NOTICE_TITLE,
         entry.audio_path.empty()
             ? "Dictation cancelled"
             : "Dictation cancelled: the recording is kept (Retry Last Failed sends it)");
}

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
