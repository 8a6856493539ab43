// The clipboard around a plain paste: what it held is put back once the pasted text is in.
#include <exception>
#include <optional>
#include <string>

#include "app/dictation_controller.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"

namespace tovira {

namespace {

// The toggle that leaves the dictated text on the clipboard after a paste.
constexpr const char* KEEP_ON_CLIPBOARD = "keep_dictation_on_clipboard";
// The application reads the clipboard a moment after the keystroke: put back only then.
constexpr double CLIPBOARD_PUT_BACK_DELAY = 0.3;

}  // namespace

bool DictationController::paste_restoring_clipboard(const std::string& text) {
  std::optional<std::string> earlier;
  std::uint64_t paste = 0;
  {
    // A paste before the last one's put-back: the clipboard now holds that dictated text, and
    // what the user had is the earlier paste's to put back.
    const std::lock_guard lock(clipboard_lock_);
    paste = ++pastes_;
    if (pending_put_back_) {
      earlier = std::move(pending_put_back_->before);
      pending_put_back_.reset();
    }
  }
  const bool keep = services_.settings->stored_toggle(KEEP_ON_CLIPBOARD).value_or(false);
  std::optional<std::string> before;
  const bool pasted = keep ? services_.desktop->copy_and_paste(text)
                           : services_.desktop->copy_and_paste_keeping(text, 0.05, 2, before);
  if (earlier) {
    before = std::move(earlier);
  }
  if (!before || keep) {
    return pasted;
  }
  {
    const std::lock_guard lock(clipboard_lock_);
    if (pastes_ == paste) {
      pending_put_back_ = PendingPutBack{paste, *before, text};
    }
  }
  // A failed paste leaves the text on the clipboard for the user to paste by hand; what it
  // replaced waits for the next paste to put back.
  if (pasted) {
    put_back_clipboard_later(paste);
  }
  return pasted;
}

void DictationController::put_back_clipboard_later(std::uint64_t paste) noexcept {
  auto put_back = [this, paste] {
    for (int attempt = 0; attempt < 2; ++attempt) {
      {
        // Held over the write: a paste starting now waits, so its text is never replaced.
        const std::lock_guard lock(clipboard_lock_);
        if (!pending_put_back_ || pending_put_back_->paste != paste) {
          return;  // a newer paste carries it on
        }
        try {
          if (services_.desktop->put_back_clipboard(pending_put_back_->before,
                                                    pending_put_back_->pasted)) {
            pending_put_back_.reset();
            return;
          }
        } catch (...) {
        }
      }
      sleep_seconds(CLIPBOARD_PUT_BACK_DELAY);
    }
    // Kept for the next paste to put back: the user's text is not dropped.
    const std::lock_guard lock(clipboard_lock_);
    if (pending_put_back_ && pending_put_back_->paste == paste) {
      log_line("[Clipboard] Could not put back what the clipboard held before the paste (" +
               std::to_string(text::length(pending_put_back_->before)) + " characters)");
    }
  };
  try {
    services_.tasks->run_after(CLIPBOARD_PUT_BACK_DELAY, put_back);
  } catch (...) {
    put_back();
  }
}

}  // namespace tovira
