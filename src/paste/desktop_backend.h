#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/notice_action.h"
#include "paste/clipboard_contents.h"

// The seam between the desktop actions and the platform. DesktopActions (app/production) keeps
// the retries, pauses, results and log lines; a backend only does one thing once and says how it
// went.
namespace tovira {

// How one attempt at a desktop action went, and whether another attempt can help.
class Attempt {
 public:
  enum class Outcome { Succeeded, WorthRetrying, Failed };

  static Attempt succeeded() { return {Outcome::Succeeded, {}}; }
  // The condition may pass (a window that vanished, an owner that was slow to let go).
  static Attempt worth_retrying(std::string reason) {
    return {Outcome::WorthRetrying, std::move(reason)};
  }
  // Nothing will change by asking again (no display, no program, no key for the chord).
  static Attempt failed(std::string reason) { return {Outcome::Failed, std::move(reason)}; }

  [[nodiscard]] Outcome outcome() const { return outcome_; }
  [[nodiscard]] bool ok() const { return outcome_ == Outcome::Succeeded; }
  [[nodiscard]] bool worth_retrying() const { return outcome_ == Outcome::WorthRetrying; }
  // Why it did not succeed; empty on success.
  [[nodiscard]] const std::string& reason() const { return reason_; }

 private:
  Attempt(Outcome outcome, std::string reason) : outcome_(outcome), reason_(std::move(reason)) {}
  Outcome outcome_;
  std::string reason_;
};

struct ClipboardText {
  std::optional<std::string> text;   // absent when there is no text on the clipboard
  std::optional<std::string> error;  // set when the clipboard could not be read
};

// Who holds the clipboard now, as far as the platform tells.
enum class ClipboardHolder {
  Us,       // what this program wrote last is still the clipboard
  Another,  // another program has copied since (whatever its text)
  Unknown,  // the platform does not tell: compare what the clipboard holds
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Succeeds when the clipboard now holds `text`.
  virtual Attempt write(const std::string& text) = 0;
  virtual ClipboardText read() = 0;
  // The text and every other type the clipboard offers, the others kept up to `bound` bytes
  // together (keep_within_bound). Where a backend knows only text, the text alone.
  virtual ClipboardContents read_all(std::size_t /*bound*/) {
    ClipboardText read_text = read();
    return ClipboardContents{std::move(read_text.text), {}, {}, std::move(read_text.error)};
  }
  // Succeeds when the clipboard offers all of `contents` again, each type byte for byte. Where a
  // backend knows only text, the text alone.
  virtual Attempt write_all(const ClipboardContents& contents) {
    return write(contents.text.value_or(""));
  }
  // A count that moves whenever the clipboard may have taken other contents (a copy in another
  // program or our own write), as far as this program has been told. Nothing where the platform
  // does not tell: a text read earlier can then never stand for the clipboard now.
  [[nodiscard]] virtual std::optional<std::uint64_t> revision() const { return std::nullopt; }
  // The text another program last put on the clipboard, read as it did: it outlives that
  // program, whose copy leaves the clipboard with it. Nothing where copies are not heard of.
  [[nodiscard]] virtual std::optional<std::string> last_copied() const { return std::nullopt; }
  // Whether another program has taken the clipboard since this program's last write: a copy of
  // an image alone, or of the very text written, is told apart from our own by its owner.
  virtual ClipboardHolder holder() { return ClipboardHolder::Unknown; }
};

class Keystrokes {
 public:
  virtual ~Keystrokes() = default;
  // Each sends its keystroke once, within about `timeout_seconds`. A backend prints its own
  // failure line, as the platform's failures differ in kind.
  virtual Attempt paste(double timeout_seconds) = 0;
  // The paste, into the application the caller has just found in front (named as ask_front_app
  // names it): a backend whose chord depends on the application takes it from here instead of
  // asking the desktop a second time.
  virtual Attempt paste_into(const std::string& /*front_app*/, double timeout_seconds) {
    return paste(timeout_seconds);
  }
  virtual Attempt undo(double timeout_seconds) = 0;
  // A paste follows shortly (the clipboard has just been written): a backend may get ready for it
  // meanwhile, off the keystroke's own path.
  virtual void expect_keystroke() {}
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool notify(const std::string& title, const std::string& message) = 0;
  // With a button where this notifier can offer one, else `action`'s words in place of the button.
  virtual bool notify_with_action(const std::string& title, const std::string& /*message*/,
                                  const NoticeAction& action) {
    return notify(title, action.message_without_button);
  }
};

}  // namespace tovira
