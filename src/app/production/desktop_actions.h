#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/services.h"
#include "paste/clipboard_rescue.h"
#include "paste/desktop_backend.h"
#include "sound/sound.h"
#include "stats/active_app/active_app.h"

namespace tovira {

// The platform's parts behind the desktop actions. A missing part makes its operations fail
// (with a line saying so).
struct DesktopParts {
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Keystrokes> keystrokes;
  std::shared_ptr<Notifier> notifier;
  ActiveAppQuery front_app;
  SoundCommands sound_commands;
  // Shows a notice when the notifier cannot (no notification service on the desktop): the tray's
  // own balloon. False when it cannot either.
  std::function<bool(const std::string& title, const std::string& message)> notice_fallback{};
  // Where what a paste replaced waits until it is back; none: nowhere.
  std::shared_ptr<ClipboardRescue> clipboard_rescue{};
};

// What the desktop lacks, in the words the user is told once per run, the first time it matters
// (empty: nothing lacks).
struct DesktopLimits {
  std::string paste_unavailable;  // no way to send the paste keystroke: the text stays copied
  std::string clipboard_limited;  // no clipboard access without focus
  bool keystrokes_apart = false;  // keystrokes come from a keyboard of their own
};

// The effects on the user's desktop: the plain-text clipboard, the paste and undo keystrokes sent
// to the application in front, notifications, sounds and the front application's name. Keeps the
// retries, pauses and log lines over the platform's parts. Every operation reports failure
// through its result (and usually one line on standard output) and never throws. Callable from
// any thread.
class DesktopActions : public Desktop {
 public:
  explicit DesktopActions(DesktopParts parts, DesktopLimits limits = {});

  std::string get_active_app() override;
  // Puts `text` on the clipboard, waits `delay` seconds and pastes; up to `retries` extra
  // attempts while a failure is worth retrying. The text stays on the clipboard afterwards. The
  // text is first made fit for pasting (text::for_pasting), for a terminal when one is in front.
  bool copy_and_paste(const std::string& text, double delay = 0.05, int retries = 2) override;
  bool copy_and_paste_keeping(const std::string& text, double delay, int retries,
                              std::optional<std::string>& replaced) override;
  void remember_clipboard() override;
  // Replaces the clipboard with `text` as plain text; with everything else it held too when
  // `text` is what a paste replaced (a caller putting it back).
  bool copy_to_clipboard(const std::string& text) override;
  // The clipboard's plain text; absent when it cannot be read or holds no text.
  std::optional<std::string> get_clipboard_contents() override;
  // Compares with the text the paste really wrote (made fit for pasting), not the dictated one.
  // Puts back the other types the clipboard offered along with `before` too, as they were.
  bool put_back_clipboard(const std::string& before, const std::string& pasted) override;
  // At start: what a run killed during a paste kept goes back (recover_clipboard).
  void recover_clipboard();
  std::optional<std::string> last_copied_text() override;
  // Sends the undo keystroke; up to `retries` extra attempts while a failure is worth retrying,
  // `delay` seconds after each such one.
  bool undo_in_active_app(int retries = 1, double delay = 0.03) override;
  bool show_notification(const std::string& title, const std::string& message) override;
  bool show_notification_with_action(const std::string& title, const std::string& message,
                                     const NoticeAction& action) override;
  void play_system_sound(const std::string& sound_name) override;
  [[nodiscard]] std::string paste_unavailable() const override { return limits_.paste_unavailable; }
  [[nodiscard]] bool keystrokes_apart_from_held_keys() const override {
    return limits_.keystrokes_apart;
  }

  // Sends the paste keystroke to the application in front, once.
  bool paste_to_active_app();

 private:
  // One attempt each, with its failure line on the log.
  Attempt write_clipboard(const std::function<Attempt(Clipboard&)>& write);
  Attempt write_clipboard(const std::string& text);
  // `replaced`: where to keep the clipboard's text from before, if anywhere.
  bool paste_text(const std::string& dictated, double delay, int retries,
                  std::optional<std::string>* replaced);
  // What the clipboard holds before a paste replaces it: the remembered contents while nothing
  // has changed the clipboard since they were read, otherwise read now.
  ClipboardContents clipboard_before_paste();
  // Every type the clipboard holds, with a line on the log when it cannot be read.
  [[nodiscard]] ClipboardContents read_clipboard_contents() const;
  // Keeps `before` to put back after the paste of `pasted`, in memory and in the rescue file; the
  // text the caller keeps for it.
  std::optional<std::string> keep_before_paste(ClipboardContents before, const std::string& pasted);
  // Whether another program copied after the paste that wrote `written`: told by the clipboard's
  // owner where the platform knows it, else by anything but that text alone on the clipboard.
  [[nodiscard]] bool newer_copy_since_paste(const std::string& written) const;
  // Drops what was kept: it is back, or a newer copy took its place.
  void forget_kept();
  // Runs one keystroke on the backend; a backend that throws has failed for good.
  Attempt send_keystroke(const std::function<Attempt(Keystrokes&)>& keystroke);
  // Lets the keystroke backend get ready during the pause before the paste.
  void announce_keystroke() noexcept;
  // Shows `message` the first time only: a lack of the desktop is news once, not per dictation.
  void tell_once(std::once_flag& told, const std::string& message);
  bool show_fallback_notice(const std::string& title, const std::string& message);

  // The clipboard as read during the hold, with the revision from before that read.
  struct RememberedClipboard {
    std::uint64_t revision = 0;
    ClipboardContents contents;
  };

  DesktopParts parts_;
  DesktopLimits limits_;
  std::mutex remembered_lock_;
  std::optional<RememberedClipboard> remembered_;
  std::optional<std::string> last_pasted_;  // under remembered_lock_: what the last paste wrote
  // Under remembered_lock_: what the clipboard held before the pastes not yet put back.
  std::optional<ClipboardContents> kept_;
  std::once_flag paste_unavailable_told_;
  std::once_flag clipboard_limited_told_;
  std::once_flag fallback_told_;
  SoundPlayer sound_;
};

}  // namespace tovira
