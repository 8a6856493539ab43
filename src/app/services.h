#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/early_upload.h"
#include "app/menu_entry.h"
#include "audio/recorder.h"
#include "common/bytes.h"
#include "common/notice_action.h"
#include "history/history.h"
#include "hud/hud_update.h"
#include "stats/statistics.h"
#include "wording/wording_store.h"

// The seams through which the dictation controller reaches the microphone, the speech service,
// the desktop, the statistics file, the settings, threads and its UI shell. Production adapters
// (app/production, app/qt) call the real modules; tests hand in fakes. The microphone's seam,
// Recorder, is audio/recorder.h and the statistics file's, Statistics, is stats/statistics.h: the
// real recorder and statistics file implement them themselves.
namespace tovira {

// A recording as Ogg Opus, encoded for upload while it was captured.
using OpusBytes = std::vector<std::uint8_t>;

// The final upload in flight, shared by the processing run, the overlay and the cancel key: bytes
// sent of the total as the client reports them, and the user's cancel, which ends the request.
struct UploadProgress {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<double> started_at{0.0};  // seconds (common/clock.h) when the request began
  std::atomic<bool> cancelled{false};
  // Told when the progress has moved by a percent or more (it wakes the overlay); set once,
  // before any upload.
  std::function<void()> on_moved;

  [[nodiscard]] bool in_flight() const {
    const std::uint64_t all = total;
    return all > 0 && sent < all;
  }
  // What the client reports, from the requesting thread.
  void report(std::uint64_t now_sent, std::uint64_t now_total) {
    const std::uint64_t before = sent.exchange(now_sent);
    const std::uint64_t total_before = total.exchange(now_total);
    const std::uint64_t step = std::max<std::uint64_t>(now_total / 100, 1);
    if (on_moved &&
        (total_before != now_total || now_sent / step != before / step || now_sent == now_total)) {
      on_moved();
    }
  }
};

// What one dictation's wording adds to its requests (wording/wording_store.h makes it).
struct SpeechHints {
  std::string prompt;       // the recogniser's text prompt: the vocabulary; empty: none
  std::string refine_note;  // lines appended to the refinement's user message; empty: none
  std::optional<std::string> engine;  // a mode's "service" or "local"; absent: the setting's
};

// Raises TranscriptionError and RefineError (common/service_errors.h) as the clients do.
class SpeechService {
 public:
  virtual ~SpeechService() = default;
  virtual std::string transcribe_audio(const WavBytes& wav_bytes, const std::string& language) = 0;
  // The same recording with its Ogg Opus encoding, which goes up in its place where the service
  // takes it (the WAV otherwise), reporting to `upload` when given. Without those:
  // transcribe_audio.
  virtual std::string transcribe_recording(const WavBytes& wav_bytes, const OpusBytes* opus,
                                           const std::string& language, UploadProgress* upload) {
    static_cast<void>(opus);
    static_cast<void>(upload);
    return transcribe_audio(wav_bytes, language);
  }
  virtual std::string transcribe_preview_chunk(const WavBytes& wav_bytes,
                                               const std::string& language,
                                               const std::optional<std::string>& prompt) = 0;
  virtual std::string refine_text(const std::string& raw_text) = 0;
  // A kept recording, uploaded from its file in pieces (never held in memory whole); refused
  // before sending when it is larger than the service takes. Default: read whole, as
  // transcribe_audio.
  virtual std::string transcribe_file(const std::string& wav_path, const std::string& language) {
    std::ifstream in(wav_path, std::ios::binary);
    const WavBytes wav{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return transcribe_audio(wav, language);
  }
  // The same with a dictation's hints; a service that takes none ignores them.
  virtual std::string transcribe_with_hints(const WavBytes& wav_bytes, const OpusBytes* opus,
                                            const std::string& language, UploadProgress* upload,
                                            const SpeechHints& /*hints*/) {
    return transcribe_recording(wav_bytes, opus, language, upload);
  }
  virtual std::string transcribe_file_with_hints(const std::string& wav_path,
                                                 const std::string& language,
                                                 const SpeechHints& /*hints*/) {
    return transcribe_file(wav_path, language);
  }
  virtual std::string refine_with_hints(const std::string& raw_text, const SpeechHints& /*hints*/) {
    return refine_text(raw_text);
  }
  // Which engine and model a transcription with these hints goes to, as the history names it
  // ("local openai/whisper-base", "service whisper-1"); empty when it cannot be told.
  [[nodiscard]] virtual std::string engine_for(const SpeechHints& /*hints*/) const { return {}; }
  // Readies the connection to the service while the user speaks, so that the request at the
  // release need not wait for handshakes; returns at once, and a failure here changes nothing.
  virtual void warm_up() {}
  // At the press, in place of warm_up: the hold's request, where the service takes a body of
  // unknown length and the recording goes up as Ogg Opus. Default: warm_up(), and nothing.
  virtual std::unique_ptr<EarlyUpload> begin_early_upload(const std::string& /*language*/,
                                                          const SpeechHints& /*hints*/,
                                                          EncodedSoFar /*encoded*/) {
    warm_up();
    return nullptr;
  }
};

// Clipboard, keystrokes, notifications, sounds and the front application.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual std::string get_active_app() = 0;
  virtual bool copy_and_paste(const std::string& text, double delay = 0.05, int retries = 2) = 0;
  // copy_and_paste that first reads the clipboard's text (nothing when it holds none or cannot be
  // read) into `replaced`, so that what the user had there can be put back later.
  virtual bool copy_and_paste_keeping(const std::string& text, double delay, int retries,
                                      std::optional<std::string>& replaced) {
    replaced = get_clipboard_contents();
    return copy_and_paste(text, delay, retries);
  }
  // Reads the clipboard's text while the user still speaks, for the next copy_and_paste_keeping
  // to take instead of asking at the release, as long as the platform has said of no change
  // since. Default: nothing is kept.
  virtual void remember_clipboard() {}
  virtual bool copy_to_clipboard(const std::string& text) = 0;
  virtual std::optional<std::string> get_clipboard_contents() = 0;
  // After a paste of `pasted`: puts `before` back on the clipboard, unless a newer copy has
  // replaced the pasted text there meanwhile (it then stays). False when it could not be written.
  virtual bool put_back_clipboard(const std::string& before, const std::string& pasted) {
    const std::optional<std::string> now = get_clipboard_contents();
    if (now && *now != pasted) {
      return true;
    }
    return copy_to_clipboard(before);
  }
  // The text another program last put on the clipboard, read when it did: its copy, even after
  // that program exited and took it off the clipboard. Nothing where copies are not heard of.
  virtual std::optional<std::string> last_copied_text() { return std::nullopt; }
  virtual bool undo_in_active_app(int retries = 1, double delay = 0.03) = 0;
  virtual bool show_notification(const std::string& title, const std::string& message) = 0;
  // With `action`'s button where the desktop draws one, else its words. Default: the words.
  virtual bool show_notification_with_action(const std::string& title,
                                             const std::string& /*message*/,
                                             const NoticeAction& action) {
    return show_notification(title, action.message_without_button);
  }
  virtual void play_system_sound(const std::string& sound_name) = 0;
  // Whether a keystroke sent now stays apart from the keys the user holds (a virtual keyboard of
  // its own); where not, sending one lifts the held hotkey. Default: not apart.
  [[nodiscard]] virtual bool keystrokes_apart_from_held_keys() const { return false; }
  // Why no paste can work on this desktop (the user has been told once); empty where it can.
  [[nodiscard]] virtual std::string paste_unavailable() const { return {}; }
};

// The settings the controller reads at the moment of use.
class Settings {
 public:
  virtual ~Settings() = default;
  [[nodiscard]] virtual std::pair<bool, std::string> validate() const = 0;
  [[nodiscard]] virtual bool ENABLE_GATEWAY_MENU() const = 0;
  [[nodiscard]] virtual std::string OPENAI_API_KEY() const = 0;
  [[nodiscard]] virtual std::string TRANSCRIPTION_LANGUAGE() const = 0;
  [[nodiscard]] virtual std::string OPENAI_BASE_URL() const = 0;
  [[nodiscard]] virtual std::string ACTIVE_PROFILE() const = 0;
  // Language code -> display name, in the menu's order.
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> SUPPORTED_LANGUAGES()
      const = 0;

  // The gateway profiles ("personal", "work"); keys are "api_key", "base_url",
  // "transcription_model" and "refine_model". Writers apply the active profile and persist.
  [[nodiscard]] virtual std::string get_profile_value(const std::string& profile,
                                                      const std::string& key) const = 0;
  virtual void set_profile_value(const std::string& profile, const std::string& key,
                                 const std::string& value) = 0;
  virtual void set_active_profile(const std::string& profile) = 0;
  // "hold" (a recording lasts while the hotkey is held) or "toggle" (one press starts it, the
  // next stops it).
  [[nodiscard]] virtual std::string HOTKEY_MODE() const { return "hold"; }

  // The user's choices kept across runs: the toggles "refine", "low_latency", "overlay",
  // "sounds" (nothing when never chosen) and the language. Default: nothing is kept.
  [[nodiscard]] virtual std::optional<bool> stored_toggle(const std::string& /*name*/) const {
    return std::nullopt;
  }
  virtual void store_toggle(const std::string& /*name*/, bool /*on*/) {}
  virtual void store_language(const std::string& /*code*/) {}
  // Which engine transcribes, for the menu and About ("Speech: built-in engine (whisper-base)");
  // nothing when there is no choice to tell.
  [[nodiscard]] virtual std::string speech_engine() const { return {}; }
  // Whether the built-in engine transcribes: the words heard so far then cost nothing to show.
  [[nodiscard]] virtual bool transcribes_locally() const { return false; }
  // Whether the words are typed into the application while the key is held (LIVE_TYPING).
  [[nodiscard]] virtual bool LIVE_TYPING() const { return false; }
  // Why the configured hotkey is refused, naming the bad value; nothing when it is usable.
  [[nodiscard]] virtual std::optional<std::string> hotkey_problem() const { return std::nullopt; }
};

// Background work. Neither call waits for the task; tasks are never joined.
class Tasks {
 public:
  virtual ~Tasks() = default;
  virtual void run_in_background(std::function<void()> task) = 0;
  // A one-shot timer: runs the task on its own thread after the delay.
  virtual void run_after(double seconds, std::function<void()> task) = 0;
};

// The floating overlay panel; UI thread only.
class Hud {
 public:
  virtual ~Hud() = default;
  [[nodiscard]] virtual bool is_supported() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void update(const HudUpdate& update) = 0;
};

// A timer that calls back on the UI thread at a fixed interval until stopped.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  // Also from other threads (it then takes effect on the UI thread); stop() on the UI thread.
  virtual void start() = 0;
  virtual void stop() = 0;
};

// A modal window asking for one line of text.
struct TextInputRequest {
  std::string title;
  std::string message;
  std::string default_text;
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
  bool secret = false;  // typed characters are masked (API keys)
};

// The menu-bar status-item shell. set_title may be called from any thread (the shell carries it
// to the UI thread); the others run on the UI thread.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void create_status_item(const std::string& app_name, const std::string& title) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_menu(std::vector<MenuEntry> entries) = 0;
  virtual void set_checked(const std::string& title, bool checked) = 0;
  virtual void show_alert(const std::string& title, const std::string& message) = 0;
  // The entered text when OK was clicked; nothing when the window was cancelled.
  virtual std::optional<std::string> ask_text(const TextInputRequest& request) = 0;
  // A stopped timer; its callback runs on the UI thread.
  virtual std::unique_ptr<RepeatingTimer> make_repeating_timer(double interval_seconds,
                                                               std::function<void()> callback) = 0;
  // What the status item says when pointed at; default: its title.
  virtual void set_tooltip(const std::string& /*text*/) {}
  // What the busy tooltip adds while a dictation is processed (an upload's progress); empty: none.
  // From any thread.
  virtual void set_progress(const std::string& /*text*/) {}
  // Why the last dictation failed, for the status item's tooltip until the next one; empty
  // clears it. From any thread.
  virtual void show_failure(const std::string& /*reason*/) {}
  // Runs on the UI thread just before the menu opens; what set_menu is told there is what shows.
  virtual void on_menu_about_to_show(const std::function<void()>& /*hook*/) {}
  // Runs the event loop until quit(); returns the exit status.
  virtual int run() = 0;
  virtual void quit() = 0;
  // Runs the task on the UI thread, queued from any thread; default: in place.
  virtual void run_on_ui(std::function<void()> task) { task(); }
};

// The settings window; UI thread.
class SettingsUi {
 public:
  virtual ~SettingsUi() = default;
  // Shows the window, raised when already open; `focus` names the field to start on ("hotkey",
  // "api_key"; empty: the first).
  virtual void open(const std::string& focus) = 0;
  // Shows the window on the hotkey field with the reason it cannot serve next to it.
  virtual void open_on_hotkey(const std::string& /*reason*/) { open("hotkey"); }
};

// The history window; UI thread.
class HistoryUi {
 public:
  virtual ~HistoryUi() = default;
  // Shows the window with the history as it is now, raised when already open.
  virtual void open() = 0;
};

// What a test recording heard, and the refined text when there is one.
struct TestRecordingResult {
  std::string raw;
  std::optional<std::string> refined;  // absent: not refined, for the reason `unrefined_because`
  std::string unrefined_because;       // "Refinement is off", "Refinement failed: ..."
};

// The window that shows a test recording's result; UI thread.
class TestRecordingUi {
 public:
  virtual ~TestRecordingUi() = default;
  // Shows the window with `result`, raised when already open.
  virtual void show_result(const TestRecordingResult& result) = 0;
};

// Where the global hotkey stands.
enum class HotkeyState {
  off,  // not started, stopped, or no keyboard listener could be reached
  listening,
  taken,  // another program holds the combination; this one reports nothing
};

// The global hotkey listener as the controller uses it.
class HotkeyControl {
 public:
  virtual ~HotkeyControl() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  [[nodiscard]] virtual std::string get_hotkey_string() const = 0;
  [[nodiscard]] virtual HotkeyState state() const = 0;
  // Takes the cancel key (Escape) from the front application until released; each press of it
  // calls `on_cancel` on the listener's thread. Does nothing where keys cannot be taken.
  virtual void grab_cancel_key(std::function<void()> /*on_cancel*/) {}
  virtual void release_cancel_key() {}
  // Called on the listener's thread when another program takes the combination after a start
  // that succeeded; set before start().
  virtual void set_on_taken(std::function<void(const std::string& reason)> /*on_taken*/) {}
};

using HotkeyHandler = std::function<void()>;
// Runs one report of the listener (press or release).
using HotkeyDispatch = std::function<void(HotkeyHandler)>;
using HotkeyFactory = std::function<std::unique_ptr<HotkeyControl>(
    HotkeyHandler on_press, HotkeyHandler on_release, HotkeyDispatch dispatch)>;

// Recordings kept on disk from the press on, so that a failed request or a crash never costs what
// was said. begin() and finish() only queue work: they never wait on the disk.
class RecordingStore {
 public:
  // A recording found after a crash, repaired.
  struct Recovered {
    std::string path;
    double started_at = 0.0;  // seconds since the epoch
    double duration = 0.0;
  };
  virtual ~RecordingStore() = default;
  // Starts the file of the recording that has just begun; its path (empty when none is kept).
  virtual std::string begin() = 0;
  // Completes the current file with the whole recording as the recorder returned it.
  virtual void finish(const WavBytes& whole) = 0;
  // Closes and removes the current file.
  virtual void discard() = 0;
  // Where a recording is, for what the user is told of it.
  struct Kept {
    enum class Where {
      DISK,     // whole, in its file
      MEMORY,   // whole, held until the program ends: its file failed
      PARTIAL,  // only the part its file took: `seconds` of it
      NOWHERE,
    };
    Where where = Where::NOWHERE;
    double seconds = 0.0;
    std::string problem;  // why recordings cannot be kept on disk; empty when they can
  };
  // Waits until the recording's file is dealt with (at most a moment after finish()).
  virtual Kept kept(const std::string& path) = 0;
  // A kept recording's bytes (only the part kept when kept() says partial); nothing when it is
  // gone or unreadable.
  virtual std::optional<WavBytes> read(const std::string& path) = 0;
  // Whether a kept recording is there to be sent again from its file. Default: read() succeeds.
  virtual bool exists(const std::string& path) { return read(path).has_value(); }
  // Repairs what a crash left unfinished and lists it; once, at start-up.
  virtual std::vector<Recovered> recover() = 0;
  // Removes old recordings, never one `keep` protects; nothing when it is not complete.
  virtual void apply_retention(const AudioToKeep& keep) = 0;
};

// Encodes the recording for upload while it is captured, so that nothing is left to encode at
// the release. Called on the controller's thread: begin() once the recording has started,
// finish() or discard() once it has stopped; none of them waits for more than the last frames.
class UploadEncoder {
 public:
  virtual ~UploadEncoder() = default;
  virtual void begin() = 0;
  // The Ogg Opus of `whole` (the recording as the recorder returned it); nothing when none was
  // made (the WAV is then the upload).
  virtual std::optional<OpusBytes> finish(const WavBytes& whole) = 0;
  virtual void discard() = 0;
  // What is encoded so far (EncodedSoFar), for a request that sends it as it grows; any thread.
  virtual std::size_t copy_encoded(std::size_t /*from*/, OpusBytes& out) {
    out.clear();
    return 0;
  }
};

struct AppServices {
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<SpeechService> speech;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Statistics> stats;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<Tasks> tasks;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Hud> hud;  // absent: the overlay is reported unsupported
  HotkeyFactory hotkey_factory;
  std::shared_ptr<SettingsUi> settings_ui;  // absent: no settings window (tests)
  std::shared_ptr<HistoryUi> history_ui;    // absent: no history window (tests)
  // Absent: a test recording's result comes by notification.
  std::shared_ptr<TestRecordingUi> test_recording_ui;
  std::shared_ptr<History> history;               // absent: dictations are not kept
  std::shared_ptr<RecordingStore> recordings;     // absent: no audio is kept on disk
  std::shared_ptr<UploadEncoder> upload_encoder;  // absent: the WAV is the upload
  // The vocabulary, replacements, spoken punctuation and modes. Absent: none of them.
  std::shared_ptr<wording::WordingStore> wording;
  // Told the state after each change of it (or of the overlay's phase), on the thread that made
  // the change; must not block. Absent: nobody is told.
  std::function<void(AppState)> state_observer;
};

}  // namespace tovira
