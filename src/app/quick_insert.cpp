// Low-latency release mode's quick insert of the draft and its verified replacement.
#include "app/quick_insert.h"

#include <cstdio>
#include <exception>
#include <string>

#include "app/error_text.h"
#include "app/feedback.h"
#include "app/refinement.h"
#include "app/stitching.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/terminals.h"
#include "common/text.h"

namespace tovira {

namespace {

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

bool contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// Undo-and-paste cannot be trusted to replace the quick text in a terminal.
bool is_safe_app_for_undo_replace(const std::string& app_name) {
  return find_terminal(app_name) == nullptr;
}

std::string final_copy_notification_message(const std::string& replace_skip_reason) {
  // Lower case makes the search ignore capitals. The first group that matches wins: "optimistic
  // insert age 13.50s outside safety window (12.0s)" gives the timed-out message.
  const std::string reason = text::to_lower(replace_skip_reason);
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

QuickInsert::QuickInsert(DictationState& dictation, const AppServices& services)
    : dictation_(dictation),
      desktop_(services.desktop),
      speech_(services.speech),
      tasks_(services.tasks),
      settings_(services.settings) {}

// Missing settings or a toggle that was never stored both count as off, so the clipboard is given
// back by default.
bool QuickInsert::keep_on_clipboard() const {
  return settings_ && settings_->stored_toggle("keep_dictation_on_clipboard").value_or(false);
}

bool QuickInsert::should_use_for_active_app() const {
  if (!dictation_.fast_insert_enabled.load()) {
    return false;
  }
  const std::string app = text::trim(dictation_.active_app.get().value_or(""));
  // An unknown application does not stop the quick paste. The stricter check comes in
  // attempt_safe_in_place_replace, which refuses when it cannot resolve the front application at
  // that moment.
  if (app.empty() || app == "Unknown") {
    return true;
  }
  if (is_safe_app_for_undo_replace(app)) {
    return true;
  }
  log_line("[Quick] Disabled for unsafe replace app: " + app + " (using final-only paste)");
  return false;
}

void QuickInsert::forget_optimistic_insert() {
  // A time of 0.0 means that nothing was inserted; the replacement refuses to run on it.
  record_optimistic_insert("", 0.0);
  framing_.set({});
}

void QuickInsert::record_optimistic_insert(const std::string& text, double at_seconds) {
  optimistic_insert_text_.set(text);
  optimistic_insert_at_.store(at_seconds);
}

std::optional<std::string> QuickInsert::insert_draft(const std::string& draft_text,
                                                     const Frame& frame) {
  const std::string draft = text::trim(draft_text);
  if (draft.empty()) {
    return std::nullopt;
  }
  // A refused refinement comes back as the draft itself, so the paste still happens. Only a result
  // that is blank after trimming ends here.
  const std::string candidate = text::trim(refined_if_enabled(
      *speech_, dictation_.refine_enabled.load(), draft, "[Warn] Quick refine failed: "));
  if (candidate.empty()) {
    return std::nullopt;
  }
  const wording::Framing framing = frame ? frame(candidate) : wording::Framing{};
  // Kept before the paste, because both the clipboard check and the final text must later use
  // exactly this framing. It is computed from the refined draft, once.
  framing_.set(framing);
  std::optional<std::string> before;
  const bool pasted = desktop_->copy_and_paste_keeping(framing.around(candidate), 0.02, 2, before);
  // Saved even when the paste failed, so the value always belongs to the latest attempt.
  clipboard_before_quick_insert_.set(before);
  if (!pasted) {
    return std::nullopt;
  }
  // Recorded without the framing, since later comparisons are made on the bare text. The time is
  // taken after the paste, and the replacement window counts from it.
  record_optimistic_insert(candidate, now_seconds());
  log_line("[Quick] Inserted optimistic text: " + candidate);
  dictation_.set_hud_phase(HudState::QUICK_INSERTED);
  return candidate;
}

std::optional<std::string> QuickInsert::deliver_final(const std::string& quick_text,
                                                      const std::string& final_text) {
  log_line("[Final] Quick vs final check | quick_len=" + std::to_string(text::length(quick_text)) +
           " final_len=" + std::to_string(text::length(final_text)));
  if (!stitching::is_textually_different(quick_text, final_text)) {
    log_line("[Final] Quick text already matches final text");
    dictation_.set_hud_phase(HudState::FINAL_VERIFIED);
    // The draft stays where it went; the clipboard gets back what it held before it.
    const std::optional<std::string> before = clipboard_before_quick_insert_.get();
    if (before && !keep_on_clipboard()) {
      // The framed draft goes along because that is what the paste put on the clipboard; it is
      // what tells our own text from a newer copy.
      put_back_clipboard_delayed(*before, framing_.get().around(quick_text));
    }
    return std::nullopt;
  }
  if (attempt_safe_in_place_replace(quick_text, final_text)) {
    log_line("[Replace] Success: final text replaced in place");
    dictation_.set_hud_phase(HudState::FINAL_VERIFIED);
    notify(*desktop_, "Tovira", "Updated text with final transcript");
    return std::nullopt;
  }
  // Set by replace_skip during the attempt just above, and used for the log, the notification and
  // the return value.
  const std::string reason = replace_skip_reason_.get();
  log_line("[Replace] Fallback to clipboard: " +
           (reason.empty() ? std::string("unknown") : reason));
  // Must come after the failed attempt, which puts the user's earlier clipboard back before it
  // returns. In the other order the final text would be overwritten.
  desktop_->copy_to_clipboard(final_text);
  dictation_.set_hud_phase(HudState::FALLBACK_COPIED);
  notify(*desktop_, "Tovira", final_copy_notification_message());
  return reason.empty() ? std::string("replacement failed") : reason;
}

// Returning false lets a check refuse and give its reason in one return statement.
bool QuickInsert::replace_skip(const std::string& reason) {
  replace_skip_reason_.set(reason);
  log_line("[Replace] Skip: " + reason);
  return false;
}

bool QuickInsert::attempt_safe_in_place_replace(const std::string& quick_text_in,
                                                const std::string& final_text_in) {
  // Clears the reason of an earlier attempt, which would otherwise be reported for this one.
  replace_skip_reason_.set("");
  const std::string quick_text = text::trim(quick_text_in);
  const std::string final_text = text::trim(final_text_in);
  if (quick_text.empty() || final_text.empty()) {
    return replace_skip("missing quick/final text");
  }
  if (!stitching::is_textually_different(quick_text, final_text)) {
    return replace_skip("texts are equivalent");
  }
  // The undo takes back whatever came last, so the recorded insert has to be this very draft.
  // Normalizing both sides keeps differences that do not count from blocking it.
  if (stitching::normalized_text(optimistic_insert_text_.get()) !=
      stitching::normalized_text(quick_text)) {
    return replace_skip("optimistic insert no longer matches quick text");
  }
  const double inserted_at = optimistic_insert_at_.load();
  if (inserted_at == 0.0) {
    return replace_skip("missing optimistic insert timestamp");
  }
  const double age = now_seconds() - inserted_at;
  const double window = safe_replace_window_seconds_.load();
  // With the default window of 12 seconds, an insert at 100.0 may still be replaced at 112.0 but
  // not at 113.5, where the age is 13.50. A negative age means the clock went backwards, and that
  // is refused too.
  if (age < 0.0 || age > window) {
    return replace_skip("optimistic insert age " + fixed(age, 2) + "s outside safety window (" +
                        fixed(window, 1) + "s)");
  }
  const std::string current = text::trim(desktop_->get_active_app());
  const std::string expected = text::trim(dictation_.active_app.get().value_or(""));
  if (current.empty() || current == "Unknown") {
    return replace_skip("could not resolve frontmost app");
  }
  // Focus is compared only when the application at the start was known; otherwise the current one
  // just has to pass the terminal check below.
  if (!expected.empty() && expected != "Unknown" && expected != current) {
    return replace_skip("app focus changed from " + expected + " to " + current);
  }
  if (!is_safe_app_for_undo_replace(current)) {
    return replace_skip(current + " is not safe for undo+paste replacement");
  }

  // Read before the undo and paste, because the paste overwrites the clipboard.
  std::optional<std::string> previous_clipboard = desktop_->get_clipboard_contents();
  if (!previous_clipboard) {
    // A newer copy's program exited and took its copy with it: what it copied is what the user
    // had last, and what goes back.
    previous_clipboard = desktop_->last_copied_text();
  }
  // The quick paste itself put the draft there; what the user had is the text from before it.
  const wording::Framing framing = framing_.get();
  // An empty optional never equals the framed text, so this matches only when our own draft is
  // really there. If nothing was saved from before the draft, the draft itself remains the value
  // to restore.
  if (previous_clipboard == framing.around(quick_text)) {
    if (auto before_quick = clipboard_before_quick_insert_.get()) {
      previous_clipboard = before_quick;
    }
  }
  bool replaced = false;
  try {
    // When the undo fails nothing is pasted, since the final text would then land beside the draft
    // instead of replacing it.
    if (!desktop_->undo_in_active_app(2, 0.05)) {
      replace_skip("undo failed");
    } else {
      sleep_seconds(0.04);
      // The undo took the draft with its framing: the final text goes in with the same.
      if (!desktop_->copy_and_paste(framing.around(final_text), 0.02, 3)) {
        replace_skip("final paste failed after undo");
        // Never leave the application with neither text.
        desktop_->copy_and_paste(framing.around(quick_text), 0.02, 1);
      } else {
        replaced = true;
      }
    }
  } catch (...) {
    // Turned into an ordinary refusal so that the clipboard is still restored below.
    replace_skip("unexpected replacement error: " + error_text(std::current_exception()));
  }

  // The wish to keep the dictated text counts only after a successful replacement. After a failed
  // one the earlier content goes back at once, and deliver_final then copies the final text
  // itself.
  if (previous_clipboard && !(replaced && keep_on_clipboard())) {
    // After a paste the target reads the clipboard a moment later: restore only then.
    if (replaced) {
      restore_clipboard_delayed(*previous_clipboard, 0.2);
    } else if (!desktop_->copy_to_clipboard(*previous_clipboard)) {
      log_line("[Replace] Could not put back what the clipboard held");
    }
  }
  if (!replaced) {
    return false;
  }
  // From here the final text is the recorded insert, with a fresh time.
  record_optimistic_insert(final_text, now_seconds());
  replace_skip_reason_.set("");
  return true;
}

void QuickInsert::put_back_clipboard_delayed(const std::string& before,
                                             const std::string& pasted) noexcept {
  // Holds its own share of the desktop and copies of both texts, so it needs nothing from this
  // object when the timer runs it. Exceptions end inside it and count as a failure.
  auto put_back = [desktop = desktop_, before, pasted] {
    bool done = false;
    try {
      done = desktop->put_back_clipboard(before, pasted);
    } catch (...) {
    }
    if (!done) {
      // Logs only the length, so the user's clipboard content stays out of the log.
      log_line("[Final] Could not put back what the clipboard held (" +
               std::to_string(text::length(before)) + " characters)");
    }
  };
  try {
    tasks_->run_after(0.2, put_back);
  } catch (...) {
    // If the timer cannot take the task, the clipboard is put back right away instead of not at
    // all.
    put_back();
  }
}

void QuickInsert::restore_clipboard_delayed(const std::string& text, double delay) {
  // A negative delay is treated as none.
  tasks_->run_after(delay < 0.0 ? 0.0 : delay, [this, text] {
    bool put_back = false;
    try {
      put_back = desktop_->copy_to_clipboard(text);
    } catch (...) {
    }
    if (!put_back) {
      log_line("[Replace] Could not put back what the clipboard held (" +
               std::to_string(text::length(text)) + " characters)");
    }
  });
}

}  // namespace tovira
