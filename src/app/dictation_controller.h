#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/dictation_state.h"
#include "app/live_preview.h"
#include "app/quick_insert.h"
#include "app/serial_executor.h"
#include "app/services.h"
#include "common/bytes.h"

namespace tovira {

// The hold-to-talk state machine: the hotkey listener, the press and release handlers, and the
// processing run that transcribes, refines and delivers one dictation. Failures end in ERROR
// with "Basso" and return to IDLE through a timer.
class DictationController {
 public:
  static constexpr double ERROR_RECOVERY_SECONDS = 2.0;

  DictationController(DictationState& dictation, LivePreview& preview, QuickInsert& quick_insert,
                      const AppServices& services);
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
  // Ends a recording without uploading it: back to IDLE, nothing pasted.
  void cancel_recording();
  // Runs a request on the hotkey's dispatch thread, after the reports already queued (in place
  // when no listener was started).
  void dispatch(HotkeyHandler handler);
  // The processing run, on its background thread; never throws, never leaves PROCESSING.
  void process_audio(const WavBytes& wav_bytes, const std::string& draft_text = "");

 private:
  // ERROR, "Basso" and the timer back to IDLE; never throws.
  void recover();
  void schedule_return_to_idle();
  // Counts a dictation; a broken statistics file is logged, never raised.
  void count_dictation(const std::string& text) noexcept;
  // The processing run after a quick insert, when the final transcription or the run failed.
  void keep_quick_text(const std::string& quick_text, const std::string& log_text,
                       const std::string& message) noexcept;
  void process_audio_run(const WavBytes& wav_bytes, const std::string& draft_text);
  void begin_recording();
  void end_recording();
  [[nodiscard]] bool toggle_mode() const;
  // Escape cancels only while a recording runs; the rest of the time it belongs to the front app.
  void grab_cancel_key();
  void release_cancel_key() noexcept;

  DictationState& dictation_;
  LivePreview& preview_;
  QuickInsert& quick_insert_;
  AppServices services_;

  std::unique_ptr<HotkeyControl> hotkey_listener_;
  std::mutex processing_lock_;
  // Runs the two handlers of one hold one at a time, in the order of the reports.
  std::unique_ptr<SerialExecutor> hotkey_dispatch_;
};

}  // namespace tovira
