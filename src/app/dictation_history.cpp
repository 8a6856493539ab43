// What is kept of each dictation: its history entry, the recordings' retention, and typing an
// earlier text again.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "app/dictation_controller.h"
#include "app/dictation_notices.h"
#include "app/error_text.h"
#include "app/feedback.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

namespace {

// How far back "paste last" looks for a dictation that produced text.
constexpr std::size_t RECENT_SEARCH = 20;

}  // namespace

// Fills in only what is known when it is called; outcome, reason and texts are left to the caller.
HistoryEntry DictationController::new_entry() const {
  HistoryEntry entry;
  entry.started_at = now_seconds();
  // With no front application known, the entry holds an empty name.
  entry.application = dictation_.active_app.get().value_or("");
  entry.language = dictation_.dictation_language();
  entry.mode = dictation_.wording()->mode;
  return entry;
}

void DictationController::remember(HistoryEntry& entry) noexcept {
  if (!services_.history) {
    return;
  }
  try {
    if (entry.id != 0) {
      services_.history->update(entry);
    } else {
      // The new id goes back into the caller's entry, so remembering the same entry again updates
      // it instead of adding a second one.
      entry.id = services_.history->add(entry);
    }
    // Reached only once the store call has returned; a write that threw leaves the counter alone.
    ++history_changes_;
  } catch (...) {
    log_line("[Warn] Could not keep the dictation in the history: " +
             error_text(std::current_exception()));
  }
}

void DictationController::apply_retention() noexcept {
  if (!services_.recordings) {
    return;
  }
  try {
    // Without a readable history nothing is known to be safe to delete.
    if (!services_.history) {
      return;
    }
    // The keep list is read first: if that throws, the catch is reached before any recording is
    // removed.
    services_.recordings->apply_retention(services_.history->audio_to_keep());
  } catch (...) {
    log_line("[Warn] Recording retention failed: " + error_text(std::current_exception()));
  }
}

void DictationController::paste_last() {
  std::optional<std::string> last;
  try {
    if (services_.history) {
      for (const HistoryEntry& entry : services_.history->recent(RECENT_SEARCH)) {
        // Trimming only serves the test for blank text; the text is pasted with its own spacing.
        if (!text::trim(entry.final_text).empty()) {
          last = entry.final_text;
          break;
        }
      }
    }
  } catch (...) {
    log_line("[Warn] History not readable: " + error_text(std::current_exception()));
  }
  // Also reached when the history is absent or could not be read.
  if (!last) {
    notify(*services_.desktop, NOTICE_TITLE, "Nothing dictated yet");
    return;
  }
  paste_again(*last);
}

void DictationController::paste_again(const std::string& text) {
  // The text is captured by copy, since the task can outlive the caller's string, such as the
  // local one in paste_last.
  services_.tasks->run_in_background([this, text] {
    try {
      if (!paste_restoring_clipboard(text)) {
        notify(*services_.desktop, NOTICE_TITLE, "Could not paste: the text is on the clipboard");
      }
    } catch (...) {
      log_line("[Warn] Paste again failed: " + error_text(std::current_exception()));
    }
  });
}

}  // namespace tovira
