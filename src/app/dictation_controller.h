#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/dictation_state.h"
#include "app/guarded.h"
#include "app/live_preview.h"
#include "app/live_typing.h"
#include "app/quick_insert.h"
#include "app/serial_executor.h"
#include "app/services.h"
#include "common/bytes.h"
#include "history/history.h"
#include "wording/spacing.h"

namespace tovira {

// The hold-to-talk state machine: the hotkey listener, the press and release handlers, and the
// processing run that transcribes, refines and delivers one dictation. Failures end in ERROR
// with "Basso" and return to IDLE through a timer. Each part of it has a file of its own: the
// hold (dictation_controller.cpp), the processing run, the failures, the history entries, and
// the retries and recovery (dictation_processing/_failures/_history/_retry.cpp).
class DictationController {
 public:
  static constexpr double ERROR_RECOVERY_SECONDS = 2.0;

  DictationController(DictationState& dictation, LivePreview& preview, QuickInsert& quick_insert,
                      AppServices services);
  // Stops the listener and the preview, finishes the running handler.
  ~DictationController();
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  // Starts the listener; a combination another program holds is said in a notification.
  void start_hotkey_listener();
  void stop_hotkey_listener();
  // The running listener's hotkey; nothing without a listener.
  [[nodiscard]] std::optional<std::string> hotkey_text() const;
  [[nodiscard]] HotkeyState hotkey_state() const;

  // HOTKEY_MODE=toggle: each press starts or stops a recording and releases are ignored.
  void on_hotkey_press();
  void on_hotkey_release();
  // Starts a recording when idle and stops it when recording, whatever the mode.
  void toggle_recording();
  // Ends a recording without uploading it: back to IDLE, nothing pasted. While the dictation is
  // processed, ends its upload: nothing is pasted and the recording is kept for a retry.
  void cancel_recording();
  // Runs a request on the hotkey's dispatch thread, after the reports already queued (in place
  // when no listener was started).
  void dispatch(HotkeyHandler handler);
  // The processing run, on its background thread; never throws, never leaves PROCESSING. The
  // entry is what the history keeps of this dictation once it is delivered.
  void process_audio(const WavBytes& wav_bytes, const std::string& draft_text = "");
  // `opus`, when given, is the recording's Ogg Opus for the upload (see UploadEncoder).
  // `typed`: what live typing typed during the hold, whose rest the run pastes.
  void process_audio(const WavBytes& wav_bytes, const std::string& draft_text, HistoryEntry entry,
                     const OpusBytes* opus = nullptr, LiveTyped* typed = nullptr,
                     const std::shared_ptr<EarlyUpload>& early = nullptr);

  // "Retry Last Failed": sends the kept audio of the newest failed or recovered dictation again
  // with the current settings, on a background thread, and delivers it as a fresh dictation.
  // Only between dictations; UI thread.
  void retry_last_failed();
  // The same for one chosen entry (the history window); one without kept audio is refused.
  void retry(const HistoryEntry& entry);
  // "Recent": types an earlier dictation's text again into the application in front.
  void paste_again(const std::string& text);
  // Types the newest dictated text again (the command line's "paste last"); UI thread.
  void paste_last();
  // Start-up: enters the recordings a crash left behind as recovered dictations (background).
  void recover_recordings();
  // Grows by one whenever the history gains or changes an entry.
  [[nodiscard]] std::uint64_t history_changes() const { return history_changes_.load(); }

 private:
  // --- The hold: press, release, cancel (dictation_controller.cpp) ---
  void begin_recording();
  // The hold is over: the cancel key given back (unless told to keep it for the processing run),
  // the recording's clock and the preview stopped. False when no recording was running.
  bool end_hold(bool give_back_cancel_key = true);
  void end_recording();
  [[nodiscard]] bool toggle_mode() const;
  // Escape cancels only while a recording runs or is processed; the rest of the time it belongs
  // to the front app.
  void grab_cancel_key();
  void release_cancel_key() noexcept;
  // The upload's encoding of the hold that ended: dropped, or finished into the Opus to send.
  void discard_upload() noexcept;
  std::optional<OpusBytes> finish_upload(const WavBytes& whole) noexcept;
  // At the press: the hold's request begins (or the connection is readied) for the release.
  void begin_early_upload() noexcept;

  // The wording files' choice for a dictation into `application`; none when they cannot be read,
  // and nothing at all (not even the spacing) without the files' store.
  [[nodiscard]] wording::DictationWording wording_for(const std::string& application) const;

  // --- The processing run (dictation_processing.cpp) ---
  // `typed`: what live typing typed during the hold (null: nothing).
  void process_audio_run(const WavBytes& wav_bytes, const std::string& draft_text,
                         HistoryEntry& entry, const OpusBytes* opus, LiveTyped* typed,
                         EarlyUpload* early);
  // The release after live typing: the final transcript's rest after the typed words.
  void paste_after_typing(HistoryEntry& entry, LiveTyped& typed, const std::string& dictated);
  // The transcript from the hold's early request where it gives one, else from the whole upload.
  std::string transcribe_final(const WavBytes& wav_bytes, const OpusBytes* opus,
                               const std::string& language, const SpeechHints& hints,
                               EarlyUpload* early);
  // Types the final text when no quick insert went before it; where the paste fails, the text
  // is left on the clipboard and the entry says why.
  void paste_final(HistoryEntry& entry, const std::string& dictated);
  // What goes around `text` pasted into `application` with `chosen`'s wording: the mode's text
  // before and after it, and the space that parts it from the dictation just before. Every path
  // that types a dictation (paste, quick insert, retry) asks here, once per dictation.
  [[nodiscard]] wording::Framing framing_for(const wording::DictationWording& chosen,
                                             const std::string& application,
                                             const std::string& text) const;
  // Remembers a paste that reached `application` (nothing: it did not).
  void remember_paste(const std::optional<std::string>& pasted, const std::string& application);
  // The run the user cancelled: nothing pasted, the entry kept as failed (its recording retryable).
  void processing_cancelled(HistoryEntry& entry, const LiveTyped* typed = nullptr) noexcept;
  // copy_and_paste, then what the clipboard held is put back a moment later, unless the user
  // chose to keep the dictated text there (the "keep_dictation_on_clipboard" toggle).
  bool paste_restoring_clipboard(const std::string& text);
  // The pending put-back of paste number `paste`, unless a newer paste took it over
  // (dictation_clipboard.cpp).
  void put_back_clipboard_later(std::uint64_t paste) noexcept;
  // Counts a dictation; a broken statistics file is logged, never raised.
  void count_dictation(const std::string& text) noexcept;
  // The processing run after a quick insert, when the final transcription or the run failed.
  void keep_quick_text(const std::string& quick_text, const std::string& log_text,
                       const std::string& message) noexcept;

  // --- Failures (dictation_failures.cpp) ---
  // ERROR, "Basso" and the timer back to IDLE; never throws.
  void recover();
  // A refinement the service refused: the user is told once per run that the text goes in as
  // transcribed (a service without chat completions refuses every one).
  void refinement_failed(const std::string& why) noexcept;
  void schedule_return_to_idle();
  // The end of a dictation that failed: ERROR, "Basso", the notification and the entry.
  void fail(HistoryEntry& entry, const std::string& shown, const std::string& reason) noexcept;
  // What the failure notification says of the entry's recording: only what is true of it. An
  // entry whose recording is nowhere loses its audio path (it cannot be retried).
  std::string recording_hint(HistoryEntry& entry) noexcept;
  // Says once per run why recordings cannot be kept on disk (an empty problem says nothing).
  void tell_recordings_trouble(const std::string& problem) noexcept;
  // After a delivered dictation: whether its recording reached the disk, for the notice above.
  void check_recording_kept(const std::string& audio_path) noexcept;
  // A dictation that produced nothing to send or type: ERROR and back to IDLE, no upload.
  void nothing_heard(HistoryEntry entry, const std::string& message,
                     const std::string& reason) noexcept;

  // --- History entries (dictation_history.cpp) ---
  // The entry as it stands now: start time, front application, language.
  [[nodiscard]] HistoryEntry new_entry() const;
  // Stores the entry (a new one, or the retried one by id); never throws.
  void remember(HistoryEntry& entry) noexcept;
  // Removes old recordings, keeping those still to be retried; never throws.
  void apply_retention() noexcept;

  // --- Retry and recovery (dictation_retry.cpp) ---
  // Says why no retry can start now (no history, a dictation running); UI thread.
  bool can_retry();
  void start_retry(const HistoryEntry& entry);
  // Sends one kept recording again; `entry` is updated with what became of it.
  void retry_run(HistoryEntry entry);

  DictationState& dictation_;
  LivePreview& preview_;
  QuickInsert& quick_insert_;
  AppServices services_;
  // Shared with the preview's worker, which may outlive the controller.
  std::shared_ptr<LiveTyping> live_typing_;

  // The hold in progress (hotkey dispatch thread): when it began, and its file on disk.
  double press_started_at_ = 0.0;
  std::string press_audio_path_;
  std::shared_ptr<EarlyUpload> early_upload_;  // the hold's request begun at the press, if any

  // The last text typed into an application, for the space between two dictations.
  Guarded<std::optional<wording::LastPaste>> last_paste_;
  // Grows at each processing run and each failure: a run's end or an error's timer gives the
  // state back only while no newer one has taken it (a press in the error state starts a hold).
  std::atomic<std::uint64_t> runs_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<bool> told_recordings_trouble_{false};

  // What the clipboard held before the last paste, until it is put back.
  struct PendingPutBack {
    std::uint64_t paste = 0;
    std::string before;
    std::string pasted;
  };
  std::mutex clipboard_lock_;
  std::uint64_t pastes_ = 0;                        // under clipboard_lock_
  std::optional<PendingPutBack> pending_put_back_;  // under clipboard_lock_
  // Ends a run: PROCESSING becomes IDLE unless a newer run began meanwhile; never throws.
  void end_run(std::uint64_t run) noexcept;

  std::unique_ptr<HotkeyControl> hotkey_listener_;
  std::mutex processing_lock_;
  std::atomic<std::uint64_t> history_changes_{0};
  std::atomic<bool> refinement_failure_told_{false};
  // Runs the two handlers of one hold one at a time, in the order of the reports.
  std::unique_ptr<SerialExecutor> hotkey_dispatch_;
};

}  // namespace tovira
