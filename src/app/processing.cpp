// The processing run of one dictation: quick insert, transcription, refinement, delivery.
#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/error_text.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "refine/refine.h"
#include "transcribe/transcribe.h"

namespace tovira {

namespace {

// Takes one finished recording to text in the active application, in up to two stages. A preview
// draft, if there is one, is pasted at once; then the full recording is transcribed and either
// pasted or reconciled with the draft already there. The text, time and earlier clipboard of the
// quick paste are kept in members so that the replacement can check them, and the reason for a
// refusal is kept for the log and the notification. Once a draft has been pasted, a later
// exception in the run keeps it as the result instead of reporting a failed dictation.
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

bool contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

void VoiceToTextApp::_process_audio(const WavBytes& wav_bytes, const std::string& draft_text) {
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
  if (_state.load() == AppState::PROCESSING) {
    try {
      _set_state(AppState::IDLE);
    } catch (...) {
      _state.store(AppState::IDLE);
    }
  }
}

void VoiceToTextApp::process_audio_run(const WavBytes& wav_bytes, const std::string& draft_text) {
  // Declared outside the try block because the handlers below choose between keeping the quick
  // text and reporting an error by them.
  bool quick_pasted = false;
  std::string quick_text;
  try {
    const std::string draft = text::trim(draft_text);
    if (!draft.empty()) {
      std::string candidate = draft;
      if (_refine_enabled.load()) {
        try {
          candidate = _services.speech->refine_text(draft);
        } catch (const RefineError& error) {
          log_line(std::string("[Warn] Quick refine failed: ") + error.what());
          candidate = draft;
        }
      }
      candidate = text::trim(candidate);
      if (!candidate.empty()) {
        // Must be read before the paste, which overwrites the clipboard; the replacement later
        // restores this text instead of the draft.
        _clipboard_before_quick_insert.set(_services.desktop->get_clipboard_contents());
      }
      // Two retries allow three attempts. If all fail, quick_pasted stays false and the run
      // continues as if there had been no draft.
      if (!candidate.empty() && _services.desktop->copy_and_paste(candidate, 0.02, 2)) {
        quick_pasted = true;
        quick_text = candidate;
        _optimistic_insert_text.set(candidate);
        _optimistic_insert_at.store(now_seconds());
        log_line("[Quick] Inserted optimistic text: " + candidate);
        _set_hud_phase(HudState::QUICK_INSERTED);
      }
    }

    const std::string raw = _services.speech->transcribe_audio(wav_bytes, _current_language.get());
    // With nothing recognised there is no final text to compare, so a draft already pasted is
    // counted as the dictation.
    if (text::trim(raw).empty()) {
      if (quick_pasted) {
        count_dictation(quick_text);
        _set_hud_phase(HudState::QUICK_INSERTED);
      }
      _set_state(AppState::IDLE);
      return;
    }

    std::string final_text = raw;
    if (_refine_enabled.load()) {
      try {
        final_text = _services.speech->refine_text(raw);
      } catch (const RefineError& error) {
        log_line(std::string("[Error] Refine failed: ") + error.what());
        final_text = raw;
      }
    }
    log_line("");
    log_line("\U0001F4DD Input:  " + raw);
    log_line("\u2728 Output: " + final_text);

    final_text = text::trim(final_text);
    if (!final_text.empty()) {
      if (quick_pasted) {
        deliver_after_quick_insert(quick_text, final_text);
      } else {
        log_line("[Final] No quick insert detected; doing full paste now");
        _services.desktop->copy_and_paste(final_text);
        _set_hud_phase(HudState::FINAL_VERIFIED);
      }
      // Records the final text even when it only reached the clipboard, not the draft that was
      // pasted first.
      _services.stats->record_dictation(final_text, _active_app.get());
      log_line("\U0001F4CD App: " + _active_app.get().value_or("Unknown"));
      log_line("");
      play("Pop");
    }
    _set_state(AppState::IDLE);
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
    notify("Voice to Text", "Transcription failed: " + text::prefix(error.what(), 50));
    _set_hud_phase(HudState::ERROR);
  } catch (...) {
    const std::string reason = error_text(std::current_exception());
    if (quick_pasted) {
      keep_quick_text(quick_text, "[Warn] Processing failed after quick paste: " + reason,
                      "Used low-latency text");
      return;
    }
    log_line("Processing error: " + reason);
    recover();
    notify("Voice to Text", "Processing failed");
    _set_hud_phase(HudState::ERROR);
  }
}

void VoiceToTextApp::deliver_after_quick_insert(const std::string& quick_text,
                                                const std::string& final_text) {
  log_line("[Final] Quick vs final check | quick_len=" + std::to_string(text::length(quick_text)) +
           " final_len=" + std::to_string(text::length(final_text)));
  // Equivalent texts end here, which spares the user an undo, a second paste and a changed
  // clipboard.
  if (!stitching::is_textually_different(quick_text, final_text)) {
    log_line("[Final] Quick text already matches final text");
    _set_hud_phase(HudState::FINAL_VERIFIED);
    return;
  }
  if (_attempt_safe_in_place_replace(quick_text, final_text)) {
    log_line("[Replace] Success: final text replaced in place");
    _set_hud_phase(HudState::FINAL_VERIFIED);
    notify("Tovira", "Updated text with final transcript");
    return;
  }
  // Left behind by the failed attempt. _final_copy_notification_message reads the same member, so
  // no other attempt may come in between.
  const std::string reason = _replace_skip_reason.get();
  log_line("[Replace] Fallback to clipboard: " +
           (reason.empty() ? std::string("unknown") : reason));
  // Has to follow the attempt, which puts the earlier clipboard back when it fails; in the other
  // order the final text would be lost from the clipboard.
  _services.desktop->copy_to_clipboard(final_text);
  _set_hud_phase(HudState::FALLBACK_COPIED);
  notify("Tovira", _final_copy_notification_message());
}

// The quick text stays as the dictation's result. Whatever fails here, the state ends at IDLE.
void VoiceToTextApp::keep_quick_text(const std::string& quick_text, const std::string& log_text,
                                     const std::string& message) noexcept {
  // This runs inside catch handlers and is noexcept, so an exception leaving it would end the
  // program. Separate try blocks also let the state reach IDLE when logging or the panel update
  // fails.
  try {
    log_line(log_text);
  } catch (...) {
  }
  count_dictation(quick_text);
  try {
    _set_hud_phase(HudState::QUICK_INSERTED);
  } catch (...) {
  }
  try {
    _set_state(AppState::IDLE);
  } catch (...) {
    _state.store(AppState::IDLE);
  }
  notify("Tovira", message);
}

// Returns false so that a check can refuse and leave in one statement.
// _final_copy_notification_message searches these reasons for certain words, so rewording one can
// change what the user is told.
bool VoiceToTextApp::_replace_skip(const std::string& reason) {
  _replace_skip_reason.set(reason);
  log_line("[Replace] Skip: " + reason);
  return false;
}

// Undo acts on whatever the front application did last, so every check that the quick text is
// still the latest insert in the same place comes before the first keystroke. A refusal up to that
// point leaves both the application and the clipboard untouched.
bool VoiceToTextApp::_attempt_safe_in_place_replace(const std::string& quick_text_in,
                                                    const std::string& final_text_in) {
  _replace_skip_reason.set("");
  const std::string quick_text = text::trim(quick_text_in);
  const std::string final_text = text::trim(final_text_in);
  if (quick_text.empty() || final_text.empty()) {
    return _replace_skip("missing quick/final text");
  }
  if (!stitching::is_textually_different(quick_text, final_text)) {
    return _replace_skip("texts are equivalent");
  }
  // Compared in normalized form, so differences that normalization removes do not block the
  // replacement.
  if (stitching::normalized_text(_optimistic_insert_text.get()) !=
      stitching::normalized_text(quick_text)) {
    return _replace_skip("optimistic insert no longer matches quick text");
  }
  const double inserted_at = _optimistic_insert_at.load();
  if (inserted_at == 0.0) {
    return _replace_skip("missing optimistic insert timestamp");
  }
  const double age = now_seconds() - inserted_at;
  const double window = _safe_replace_window_seconds.load();
  // A negative age means the clock reading is earlier than the insert, and is refused too. With a
  // window of 5 seconds and an age of 6.234, the reason reads "optimistic insert age 6.23s outside
  // safety window (5.0s)".
  if (age < 0.0 || age > window) {
    return _replace_skip("optimistic insert age " + fixed(age, 2) + "s outside safety window (" +
                         fixed(window, 1) + "s)");
  }
  const std::string current = text::trim(_services.desktop->get_active_app());
  const std::string expected = text::trim(_active_app.get().value_or(""));
  // The application in front now must be known, since the undo goes there. The one remembered from
  // the dictation may be unknown, in which case the focus comparison is skipped.
  if (current.empty() || current == "Unknown") {
    return _replace_skip("could not resolve frontmost app");
  }
  if (!expected.empty() && expected != "Unknown" && expected != current) {
    return _replace_skip("app focus changed from " + expected + " to " + current);
  }
  if (!_is_safe_app_for_undo_replace(current)) {
    return _replace_skip(current + " is not safe for undo+paste replacement");
  }

  std::optional<std::string> previous_clipboard = _services.desktop->get_clipboard_contents();
  // The quick paste itself put the draft there; what the user had is the text from before it.
  if (previous_clipboard == quick_text) {
    // When no earlier text was saved, the draft itself remains the text to restore.
    if (auto before_quick = _clipboard_before_quick_insert.get()) previous_clipboard = before_quick;
  }
  bool replaced = false;
  try {
    if (!_services.desktop->undo_in_active_app(2, 0.05)) {
      _replace_skip("undo failed");
    } else {
      // The undo is only a keystroke to the application; the wait gives it time to act before the
      // paste follows.
      sleep_seconds(0.04);
      if (!_services.desktop->copy_and_paste(final_text, 0.02, 3)) {
        _replace_skip("final paste failed after undo");
        // Never leave the application with neither text.
        _services.desktop->copy_and_paste(quick_text, 0.02, 1);
      } else {
        replaced = true;
      }
    }
  } catch (...) {
    // Caught here rather than passed on, so that the clipboard is still restored below and the
    // caller can fall back to copying the final text.
    _replace_skip("unexpected replacement error: " + error_text(std::current_exception()));
  }

  // Empty when the clipboard could not be read as text; then there is nothing to put back.
  if (previous_clipboard) {
    // After a paste the target reads the clipboard a moment later: restore only then.
    if (replaced) {
      _restore_clipboard_delayed(*previous_clipboard, 0.2);
    } else {
      _services.desktop->copy_to_clipboard(*previous_clipboard);
    }
  }
  if (!replaced) {
    return false;
  }
  // The final text is now what stands in the application, so the record of the last insert and its
  // time move on to it.
  _optimistic_insert_text.set(final_text);
  _optimistic_insert_at.store(now_seconds());
  _replace_skip_reason.set("");
  return true;
}

std::string VoiceToTextApp::_final_copy_notification_message() const {
  const std::string reason = text::to_lower(_replace_skip_reason.get());
  // The first match wins. "undo failed" matches none of the groups and gets the plain message,
  // while "could not resolve frontmost app" is reported as a focus change.
  if (contains(reason, "age") || contains(reason, "window") || contains(reason, "timeout")) {
    return "Final transcript copied to clipboard (replace timed out)";
  }
  if (contains(reason, "focus changed") || contains(reason, "frontmost app")) {
    return "Final transcript copied to clipboard (focus changed)";
  }
  if (contains(reason, "not safe")) {
    return "Final transcript copied to clipboard (unsafe app)";
  }
  return "Final transcript copied to clipboard";
}

void VoiceToTextApp::_restore_clipboard_delayed(const std::string& text, double delay) {
  // The text is captured by value because the caller's string may be gone when the task runs. A
  // negative delay counts as zero.
  _services.tasks->run_after(delay < 0.0 ? 0.0 : delay, [this, text] {
    try {
      _services.desktop->copy_to_clipboard(text);
    } catch (...) {
    }
  });
}

}  // namespace tovira
