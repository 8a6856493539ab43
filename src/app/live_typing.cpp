// Live typing: the stable words pasted while the key is held, the rest at the release.
#include "app/live_typing.h"

#include <utility>

#include "common/log.h"
#include "common/terminals.h"
#include "common/text.h"

namespace tovira {

namespace {

constexpr double PASTE_DELAY_SECONDS = 0.02;
constexpr double PUT_BACK_DELAY_SECONDS = 0.2;

}  // namespace

LiveTyping::LiveTyping(std::shared_ptr<Desktop> desktop, std::shared_ptr<Settings> settings,
                       std::shared_ptr<Tasks> tasks)
    : desktop_(std::move(desktop)), settings_(std::move(settings)), tasks_(std::move(tasks)) {}

// The previous hold's state is cleared before any check, so a refused hold leaves open_ false:
// on_preview then returns at once and close hands back an empty LiveTyped.
bool LiveTyping::begin(const std::string& app, Opening opening) {
  const std::lock_guard lock(lock_);
  open_ = false;
  previous_.clear();
  typed_ = {};
  opening_ = std::move(opening);
  if (!settings_ || !settings_->LIVE_TYPING()) {
    return false;
  }
  // A terminal runs what it is given: half a sentence must never reach it as typed input.
  if (find_terminal(text::trim(app)) != nullptr) {
    log_line("[Live] Not typing live into a terminal: " + app);
    return false;
  }
  // A paste sent while the user holds the hotkey would lift it there and end the recording.
  if (settings_->HOTKEY_MODE() != "toggle" && !desktop_->keystrokes_apart_from_held_keys()) {
    log_line(
        "[Live] Not typing while the hotkey is held: this desktop's keystrokes would lift it "
        "(HOTKEY_MODE=toggle types live)");
    return false;
  }
  open_ = true;
  return true;
}

// The lock is held through the paste, so a close that arrives meanwhile waits and gets the words
// of that stretch too.
void LiveTyping::on_preview(const std::string& partial) {
  const std::lock_guard lock(lock_);
  if (!open_) {
    return;
  }
  const live_typing::Words current = text::split_words(partial);
  // With "send the" typed, "send the report" as the previous preview and "send the report today"
  // as the current one, only "report" is typed now; "today" waits until another preview confirms
  // it.
  const live_typing::Words stable = live_typing::newly_stable(typed_.words, previous_, current);
  // Replaced even when nothing is typed, so that agreement is judged between two consecutive
  // previews.
  previous_ = current;
  if (stable.empty()) {
    return;
  }
  const std::string words = live_typing::joined(stable);
  std::string stretch;
  if (typed_.words.empty()) {
    stretch = opening_ ? opening_(words) : words;
  } else {
    // Stretches end without a space, so each later one brings its own in front.
    stretch = " " + words;
  }
  bool pasted = false;
  if (typed_.words.empty()) {
    std::optional<std::string> before;
    // Only the first stretch asks for the clipboard's earlier content; by the second, the
    // clipboard may hold dictated words instead.
    pasted = desktop_->copy_and_paste_keeping(stretch, PASTE_DELAY_SECONDS, 1, before);
    typed_.clipboard_before = before;
  } else {
    pasted = desktop_->copy_and_paste(stretch, PASTE_DELAY_SECONDS, 1);
  }
  typed_.last_pasted = stretch;
  if (!pasted) {
    // Whether any of it arrived is unknown: nothing more is typed, the release pastes the rest.
    log_line("[Live] Typing failed; the rest waits for the release");
    open_ = false;
    return;
  }
  // Only words whose paste succeeded are recorded, and without the opening text: the list is
  // compared word by word with later previews and the final transcript.
  typed_.words.insert(typed_.words.end(), stable.begin(), stable.end());
}

// Words typed before a failed paste are still returned, although open_ is already false. The
// exchange empties typed_, so a second close returns nothing.
LiveTyped LiveTyping::close() {
  const std::lock_guard lock(lock_);
  if (open_ && !typed_.words.empty()) {
    log_line("[Live] Typed " + std::to_string(typed_.words.size()) + " words while held");
  }
  open_ = false;
  previous_.clear();
  return std::exchange(typed_, {});
}

// Works on the caller's LiveTyped and takes no lock. If "send the report" was typed and the final
// text is "send a report now", one word agrees and " a report now" is pasted after the typed
// words.
LiveTyping::Rest LiveTyping::deliver_rest(LiveTyped& typed, const std::string& final_text,
                                          const std::string& after) {
  const live_typing::Remainder left =
      live_typing::remainder(typed.words, text::split_words(final_text));
  if (!left.typed_agrees) {
    typed.difference = "typed live; the final transcript differs after " +
                       std::to_string(left.agreeing) + " of the " +
                       std::to_string(typed.words.size()) +
                       " typed words, and its words from there follow them";
    log_line("[Live] The final transcript differs from the typed words after " +
             std::to_string(left.agreeing) + " of " + std::to_string(typed.words.size()) +
             "; typed: \"" + live_typing::joined(typed.words) + "\", final: \"" + final_text +
             "\"");
  }
  std::string rest = live_typing::joined(left.rest);
  if (!rest.empty()) {
    rest.insert(0, " ");
  }
  rest += after;
  // Nothing left to paste counts as delivered, and last_pasted keeps the stretch typed last.
  if (rest.empty()) {
    return Rest::PASTED;
  }
  if (desktop_->copy_and_paste(rest, PASTE_DELAY_SECONDS, 2)) {
    typed.last_pasted = rest;
    return Rest::PASTED;
  }
  // The typed words are in the application; the whole text goes where the user can paste it.
  log_line("[Live] The rest could not be pasted");
  return desktop_->copy_to_clipboard(final_text) ? Rest::ON_CLIPBOARD : Rest::NOT_DELIVERED;
}

void LiveTyping::put_back_clipboard(const LiveTyped& typed) noexcept {
  if (!typed.clipboard_before ||
      (settings_ && settings_->stored_toggle("keep_dictation_on_clipboard").value_or(false))) {
    return;
  }
  // Captures copies and a share of the desktop, because the task may run after `typed` and this
  // object are gone.
  auto put_back = [desktop = desktop_, before = *typed.clipboard_before,
                   pasted = typed.last_pasted] {
    bool done = false;
    try {
      done = desktop->put_back_clipboard(before, pasted);
    } catch (...) {
    }
    // A refusal and an exception both end here, with the same log line.
    if (!done) {
      log_line("[Live] Could not put back what the clipboard held");
    }
  };
  // If the task cannot be scheduled, the clipboard is put back at once on the calling thread,
  // without the delay.
  try {
    tasks_->run_after(PUT_BACK_DELAY_SECONDS, put_back);
  } catch (...) {
    put_back();
  }
}

}  // namespace tovira
