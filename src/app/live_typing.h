#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/live_typing_text.h"
#include "app/services.h"

namespace tovira {

// What live typing did during one hold, handed from the hold to its processing run.
struct LiveTyped {
  live_typing::Words words;  // typed into the application, in order
  // What the clipboard held before the first word went through it; absent: nothing to put back.
  std::optional<std::string> clipboard_before;
  std::string last_pasted;  // what the clipboard holds after the last paste
  // Set at the release when the final transcript disagrees with the typed words, saying where.
  std::string difference;
};

// The LIVE_TYPING option: while the key is held, the words two previews agree on are pasted into
// the application one stretch at a time, never taken back; the release pastes what the final
// transcript has beyond them. Refused in terminals. Previews arrive on the preview's worker; the
// hold and the run call from theirs.
class LiveTyping {
 public:
  // The text a dictation's first words go in with (the mode's text before them, the space after
  // an earlier sentence).
  using Opening = std::function<std::string(const std::string& first_words)>;

  LiveTyping(std::shared_ptr<Desktop> desktop, std::shared_ptr<Settings> settings,
             std::shared_ptr<Tasks> tasks);

  // A hold begins in `app`; true when its words are typed live (the option on, no terminal).
  bool begin(const std::string& app, Opening opening);
  // The preview's latest text: the words newly agreed on are typed.
  void on_preview(const std::string& partial);
  // The hold is over: nothing more is typed; what was.
  LiveTyped close();

  // Where the rest of a dictation went: pasted, or (its paste failed) the whole final text on
  // the clipboard, or nowhere but the history.
  enum class Rest { PASTED, ON_CLIPBOARD, NOT_DELIVERED };
  // After the final transcript: the words it has beyond the typed ones pasted, its disagreement
  // with them logged (nothing is deleted), `after` (the mode's closing text) last.
  Rest deliver_rest(LiveTyped& typed, const std::string& final_text, const std::string& after);
  // What the clipboard held before the typing, back a moment after the last paste, unless the
  // user keeps dictated text there or has copied something since.
  void put_back_clipboard(const LiveTyped& typed) noexcept;

 private:
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<Tasks> tasks_;

  std::mutex lock_;  // the fields below; held while a stretch is pasted
  bool open_ = false;
  Opening opening_;
  live_typing::Words previous_;
  LiveTyped typed_;
};

}  // namespace tovira
