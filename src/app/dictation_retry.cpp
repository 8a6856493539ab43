// Sending kept recordings again: "Retry Last Failed", a chosen history entry, and the recordings
// a crash left behind.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation_controller.h"
#include "app/dictation_notices.h"
#include "app/error_text.h"
#include "app/feedback.h"
#include "app/refinement.h"
#include "common/log.h"
#include "common/service_errors.h"
#include "common/text.h"

namespace tovira {

namespace {

// Blanks at the ends don't count, so "Notes " equals "Notes"; upper and lower case do.
bool same_app(const std::string& a, const std::string& b) {
  return text::trim(a) == text::trim(b);
}

// A blank name or "Unknown" cannot be compared with the front application. retry_run() then pastes
// into whatever is in front instead of treating it as a change of focus.
bool known_app(const std::string& app) {
  const std::string name = text::trim(app);
  return !name.empty() && name != "Unknown";
}

}  // namespace

// can_retry() has to come first: it makes sure that there is a history before it is dereferenced
// here.
void DictationController::retry_last_failed() {
  if (!can_retry()) {
    return;
  }
  std::optional<HistoryEntry> entry = services_.history->last_retryable();
  if (!entry) {
    notify(*services_.desktop, NOTICE_TITLE, "No failed dictation to retry");
    return;
  }
  start_retry(*entry);
}

void DictationController::retry(const HistoryEntry& entry) {
  if (!can_retry()) {
    return;
  }
  if (!entry.retryable()) {
    notify(*services_.desktop, NOTICE_TITLE, "This dictation has no recording to send again");
    return;
  }
  start_retry(entry);
}

// Tells the user itself why a retry cannot start, so callers just return on false. Both stores are
// needed: the history for the entry, the recordings for its audio.
bool DictationController::can_retry() {
  if (!services_.history || !services_.recordings) {
    notify(*services_.desktop, NOTICE_TITLE, "Nothing to retry: recordings are not kept");
    return false;
  }
  if (dictation_.state() != AppState::IDLE) {
    notify(*services_.desktop, NOTICE_TITLE, "Finish the current dictation first");
    return false;
  }
  return true;
}

// Takes a new run number and shows PROCESSING before the work goes to the background. The number
// makes end_run() of an older run do nothing, so that run cannot end this one's state.
void DictationController::start_retry(const HistoryEntry& entry) {
  const std::uint64_t run = ++runs_;
  dictation_.set_state(AppState::PROCESSING);
  dictation_.set_hud_phase(HudState::PROCESSING, false);
  try {
    // The entry is copied into the task, as the caller's own may be gone by the time it runs.
    services_.tasks->run_in_background([this, entry, run] {
      // Taken on the background thread, so waiting for other work under this lock doesn't hold up
      // the caller. It is held until end_run() is through.
      const std::lock_guard lock(processing_lock_);
      retry_run(entry);
      end_run(run);
    });
  } catch (...) {
    // The task could not be started, so nobody else would bring the state back from PROCESSING.
    log_line("Retry error: " + error_text(std::current_exception()));
    recover();
  }
}

// Sends one kept recording through transcription, refinement and rewriting, then pastes the text
// or leaves it on the clipboard. It works on its own copy of the entry, which is remembered again
// with the new outcome on each way out.
void DictationController::retry_run(HistoryEntry entry) {
  try {
    // Only a part of it reached the disk (and the whole is no longer held): what it gives is
    // said to be of that part.
    const RecordingStore::Kept kept = services_.recordings->kept(entry.audio_path);
    const bool partial = kept.where == RecordingStore::Kept::Where::PARTIAL;
    // A whole file goes up from disk in pieces, never read into memory; one the folder could not
    // take (held in memory, or its saved part) is read here.
    const bool whole_on_disk = services_.recordings->exists(entry.audio_path);
    std::optional<WavBytes> wav;
    if (!whole_on_disk) {
      wav = services_.recordings->read(entry.audio_path);
    }
    // The reason is built before the path is cleared, because it names the file. With the path
    // empty, the entry no longer points at a recording that isn't there.
    if (!whole_on_disk && !wav) {
      entry.reason = "the recording " + entry.audio_path + " is gone";
      entry.audio_path.clear();
      remember(entry);
      recover();
      notify(*services_.desktop, NOTICE_TITLE, "The recording of that dictation is gone");
      return;
    }
    log_line("[Retry] Sending " + entry.audio_path + " again" +
             (partial ? " (only the part saved: " + seconds_text(kept.seconds) + ")" : ""));
    // With 3.2 s saved of 10 s this reads "only 3.2 s of the 10.0 s recording were saved". It is
    // empty for a whole recording and goes into the entry's reason further down.
    const std::string partial_note = partial ? "only " + seconds_text(kept.seconds) + " of the " +
                                                   seconds_text(entry.duration) +
                                                   " recording were saved"
                                             : "";
    // The wording of the application it was dictated into, as the files say now.
    const wording::DictationWording chosen = wording_for(entry.application);
    // Where the mode sets no language, the current setting applies. dictation_language() would be
    // wrong here, as it reads the wording chosen at the last press, not the one for this entry's
    // application.
    const std::string language = chosen.language.value_or(dictation_.language.get());
    const SpeechHints hints{chosen.prompt, chosen.refine_note, chosen.engine};
    entry.mode = chosen.mode;
    entry.engine = services_.speech->engine_for(hints);
    // Neither way is given an upload record, so a retry shows no upload progress and the cancel
    // flag doesn't reach it. A recording read into memory goes as WAV, without Opus bytes.
    const std::string raw =
        whole_on_disk
            ? services_.speech->transcribe_file_with_hints(entry.audio_path, language, hints)
            : services_.speech->transcribe_with_hints(*wav, nullptr, language, nullptr, hints);
    entry.raw_text = raw;
    // Read from the inside out: refine, then the user's replacements, then trim, the same order as
    // for a fresh dictation.
    const std::string final_text = text::trim(chosen.rewrite(
        refined_if_enabled(
            *services_.speech, chosen.refine.value_or(dictation_.refine_enabled), raw,
            "[Error] Refine failed: ", [this](const std::string& why) { refinement_failed(why); },
            hints),
        language));
    entry.final_text = final_text;
    if (final_text.empty()) {
      entry.outcome = DictationOutcome::nothing_heard;
      entry.reason = partial ? "empty transcript; " + partial_note : "empty transcript";
      remember(entry);
      dictation_.set_state(AppState::IDLE);
      notify(*services_.desktop, NOTICE_TITLE, "Nothing heard in that recording");
      apply_retention();
      return;
    }
    // Typed only into the application it was dictated into; anywhere else it waits on the
    // clipboard.
    const std::string front = services_.desktop->get_active_app();
    // The mode's text goes with it wherever it goes; the space only where it is typed.
    const wording::Framing framing = framing_for(chosen, front, final_text);
    const std::string pasted = framing.around(final_text);
    // Nothing is pasted on this way, so the record of the last paste stays as it is.
    if (known_app(entry.application) && !same_app(front, entry.application)) {
      entry.outcome = DictationOutcome::clipboard;
      entry.reason = "focus changed from " + entry.application + " to " + front;
      services_.desktop->copy_to_clipboard(chosen.before + final_text + chosen.after);
      dictation_.set_hud_phase(HudState::FALLBACK_COPIED);
      notify(*services_.desktop, NOTICE_TITLE,
             "Retried dictation copied to clipboard (" + entry.application +
                 " is no longer in front)");
    } else if (paste_restoring_clipboard(pasted)) {
      entry.outcome = DictationOutcome::pasted;
      // The entry still carries the reason of its earlier failure, which no longer holds.
      entry.reason.clear();
      dictation_.set_hud_phase(HudState::FINAL_VERIFIED);
      remember_paste(pasted, front);
    } else {
      entry.outcome = DictationOutcome::clipboard;
      entry.reason = "the paste keystroke failed";
      remember_paste(std::nullopt, front);
      services_.desktop->copy_to_clipboard(pasted);
      notify(*services_.desktop, NOTICE_TITLE, "Could not paste: the text is on the clipboard");
    }
    if (partial) {
      // The note on the missing part comes first and keeps what the delivery said, as in "only 3.2
      // s of the 10.0 s recording were saved; the paste keystroke failed".
      entry.reason = entry.reason.empty() ? partial_note : partial_note + "; " + entry.reason;
      notify(*services_.desktop, NOTICE_TITLE, "Retried from a partial recording: " + partial_note);
    }
    count_dictation(final_text);
    play(*services_.desktop, "Pop");
    remember(entry);
    dictation_.set_state(AppState::IDLE);
    apply_retention();
  } catch (const TranscriptionError& error) {
    log_line(std::string("Retry failed: ") + error.what());
    // The copied entry still has its audio path here, so the recording isn't lost to a further try
    // by this failure.
    fail(entry, "Transcription failed: " + shown_failure(error.what()), error.what());
  } catch (...) {
    const std::string reason = error_text(std::current_exception());
    log_line("Retry failed: " + reason);
    fail(entry, "Processing failed", reason);
  }
}

// Turns each recording the store lists into a history entry with the outcome "recovered" and its
// path, then tells the user once for all of them. Without a recording store it does nothing, and a
// failure is logged so that start-up goes on.
void DictationController::recover_recordings() {
  if (!services_.recordings) {
    return;
  }
  try {
    // The store repaired the files before the first recording; this only lists them.
    const std::vector<RecordingStore::Recovered> found = services_.recordings->recover();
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
    // One recording gets the singular text; with three it begins "Recovered 3 recordings". The
    // task below copies the message, as this function returns before it is shown.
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
        [this, message] { notify(*services_.desktop, NOTICE_TITLE, message); });
  } catch (...) {
    log_line("[Warn] Recovering recordings failed: " + error_text(std::current_exception()));
  }
}

}  // namespace tovira
