/*
 * Gives tests in-memory doubles of the services a dictation application runs on: each answers from
 * public fields that a test sets and records what it was asked. Rig owns one of nearly each kind,
 * passes them to the application through services() or make_app(), and keeps its own shared
 * pointers so a test can still script and inspect them. Time and work move by hand: the clock
 * stands still, ManualTasks queues jobs until told to run them, and the captured hotkey handlers
 * are called by the test. JoiningTasks uses real threads instead, which is why the speech, desktop
 * and history doubles lock their records. The hotkey factory and the log sink hold the rig's
 * address, so a rig must outlive the application built from it.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/services.h"
#include "common/clock.h"
#include "common/log.h"

namespace tovira::testing {

// Time stands still unless a test or a sleep moves it; a hook lets a test act at each sleep.
class FakeClock : public Clock {
 public:
  // Locked because other threads may move the time through sleep() while this one reads it.
  [[nodiscard]] double now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Returns at once instead of waiting: sleep(0.5) on a fresh clock makes now() give
  // 1'700'000'000.5, appends 0.5 to sleeps, then runs the hook.
  void sleep(double seconds) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      now_ += seconds;
      sleeps.push_back(seconds);
      // Copied under the lock, so the hook that runs below is a whole one even if another is
      // assigned while it runs.
      hook = on_sleep;
    }
    // Called after the lock is released: the mutex is not recursive, so a hook that calls now() or
    // advance() would otherwise deadlock.
    if (hook) hook();
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  // Public and unlocked for the reader, so look at it only when no other thread can be sleeping on
  // this clock.
  std::vector<double> sleeps;
  std::function<void()> on_sleep;

 private:
  mutable std::mutex mutex_;
  // A fixed start gives every run the same timestamps.
  double now_ = 1'700'000'000.0;
};

// A 16-bit mono 16 kHz WAV file of a 220 Hz tone; amplitude 0 gives digital silence.
inline WavBytes tone_wav(double seconds, double amplitude) {
  const int rate = 16000;
  // The fraction of a sample is cut off. One second gives 16000 samples, so 32000 data bytes and,
  // with the 44-byte header, a vector of 32044 bytes.
  const auto samples = static_cast<std::uint32_t>(seconds * rate);
  WavBytes wav;
  // Writes the lowest byte first, as RIFF requires, whatever the host's byte order: put(16000, 4)
  // is 0x3E80 and appends 80 3E 00 00.
  auto put = [&wav](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      wav.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // Copies exactly four characters and no terminator, so a name must have at least four; that is
  // why the format tag carries a trailing space.
  auto tag = [&wav](const char* name) {
    for (int i = 0; i < 4; ++i)
      wav.push_back(static_cast<std::uint8_t>(name[i]));
  };
  tag("RIFF");
  // The RIFF size leaves out the tag and the size field themselves: 36 remaining header bytes plus
  // the data, 32036 for one second.
  put(36 + samples * 2, 4);
  tag("WAVE");
  tag("fmt ");
  // Length of the format chunk's body, the six fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(rate, 4);
  // Bytes per second, 32000, then bytes per sample frame, then bits per sample. The three must
  // agree with each other and with the rate, or a reader will misjudge the duration.
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    // The product is a double from its first factor on, so dividing by the integer rate loses
    // nothing.
    const double value = amplitude * std::sin(2.0 * 3.141592653589793 * 220.0 * i / rate);
    // Keep amplitude within 0 to 1: 0.3 peaks near 9830, while a value beyond the 16-bit range
    // makes the conversion undefined. Going through the signed type first keeps negative samples
    // in two's complement, so -1 is written as FF FF.
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(value * 32767.0)), 2);
  }
  return wav;
}

// Holds no recording state: stop_recording() hands out stop_result whether or not a start came
// before, and the counters show which calls were made. Nothing is locked, so calls are expected
// from one thread at a time.
class FakeRecorder : public Recorder {
 public:
  bool start_recording() override {
    ++starts;
    return start_result;
  }
  std::optional<WavBytes> stop_recording() override {
    ++stops;
    return stop_result;
  }
  void cancel_recording() override { ++cancels; }
  [[nodiscard]] std::pair<double, double> get_level() const override { return level; }
  [[nodiscard]] std::vector<double> get_level_history() const override { return history; }
  void set_rolling_buffer_seconds(double seconds) override { rolling_seconds = seconds; }
  // The answer is the same whatever length is asked for; the length goes into windows, which is
  // mutable because this method is const.
  [[nodiscard]] std::optional<WavBytes> get_recent_wav_bytes(double seconds) const override {
    windows.push_back(seconds);
    return recent;
  }

  bool start_result = true;
  // An audible tone, so a check for silence does not reject the default recording; set nullopt to
  // act out a stop that yields no audio.
  std::optional<WavBytes> stop_result = tone_wav(1.0, 0.3);
  std::pair<double, double> level{0.05, 0.2};
  std::vector<double> history;
  // Two arbitrary bytes, not a valid WAV: enough to recognise the window when it is passed on, but
  // not to decode it.
  std::optional<WavBytes> recent = WavBytes{9, 9};
  int starts = 0, stops = 0, cancels = 0;
  double rolling_seconds = 0.0;
  mutable std::vector<double> windows;
};

// The controller may transcribe and refine at the same time (a draft goes in while the full
// transcript is on its way): the records are kept under a lock.
class FakeSpeech : public SpeechService {
 public:
  // Every final transcription ends here. The hints variants go through transcribe_recording() or
  // transcribe_file(), which both call this, so one `transcribe` function scripts them all and
  // languages grows by one for each that gets this far.
  std::string transcribe_audio(const WavBytes&, const std::string& language) override {
    {
      const std::lock_guard lock(mutex);
      languages.push_back(language);
    }
    // Called with the lock released, so a test function that blocks here does not hold up a
    // refine_text() on another thread, and it may lock the mutex itself to read the records.
    return transcribe();
  }
  std::string transcribe_preview_chunk(const WavBytes&, const std::string&,
                                       const std::optional<std::string>& prompt) override {
    {
      const std::lock_guard lock(mutex);
      prompts.push_back(prompt);
    }
    return preview();
  }
  // refined receives the raw text before `refine` runs, so an attempt whose function throws is
  // still on record.
  std::string refine_text(const std::string& raw) override {
    {
      const std::lock_guard lock(mutex);
      refined.push_back(raw);
    }
    return refine(raw);
  }
  // Notes the hints, then passes the call down. Each step locks and unlocks on its own, since the
  // next one locks the same mutex again and would deadlock if it were still held.
  std::string transcribe_with_hints(const WavBytes& wav, const OpusBytes* opus,
                                    const std::string& language, UploadProgress* upload,
                                    const SpeechHints& hints) override {
    {
      const std::lock_guard lock(mutex);
      transcribe_hints.push_back(hints);
    }
    return transcribe_recording(wav, opus, language, upload);
  }
  std::string transcribe_file_with_hints(const std::string& path, const std::string& language,
                                         const SpeechHints& hints) override {
    {
      const std::lock_guard lock(mutex);
      transcribe_hints.push_back(hints);
    }
    return transcribe_file(path, language);
  }
  // Adds to both records: the note here, the raw text in refine_text(). A direct refine_text()
  // call adds only the text, so the two vectors need not line up.
  std::string refine_with_hints(const std::string& raw, const SpeechHints& hints) override {
    {
      const std::lock_guard lock(mutex);
      refine_notes.push_back(hints.refine_note);
    }
    return refine_text(raw);
  }
  void warm_up() override { ++warm_ups; }
  // With hints.engine set to "fast" the default gives "service fake-model for a fast mode";
  // without it, just the engine's name.
  [[nodiscard]] std::string engine_for(const SpeechHints& hints) const override {
    return engine + (hints.engine ? " for a " + *hints.engine + " mode" : "");
  }
  std::string engine = "service fake-model";
  std::string transcribe_file(const std::string& path, const std::string& language) override {
    {
      const std::lock_guard lock(mutex);
      files.push_back(path);
    }
    // The file is never opened: only its path is recorded, and an empty WAV goes on, so the result
    // does not depend on the path existing.
    return transcribe_audio({}, language);
  }
  std::string transcribe_recording(const WavBytes& wav, const OpusBytes* opus,
                                   const std::string& language, UploadProgress* upload) override {
    // Runs before the lock and before the upload is recorded. If the hook throws, uploads and
    // languages gain no entry, although transcribe_with_hints() has already stored its hints. A
    // null upload skips the hook.
    if (during_upload && upload != nullptr) during_upload(*upload);
    {
      const std::lock_guard lock(mutex);
      // A null pointer and an empty encoding are recorded alike, as an empty entry.
      uploads.push_back(opus != nullptr ? *opus : OpusBytes{});
    }
    return transcribe_audio(wav, language);
  }

  std::mutex mutex;
  // Atomic because warm_up() counts without taking the mutex.
  std::atomic<int> warm_ups{0};

  // Replace these functions to return other text, block or throw. They are read without the lock,
  // so set them before another thread can call the service.
  std::function<std::string()> transcribe = [] { return std::string("hello world"); };
  std::function<std::string()> preview = [] { return std::string(); };
  std::function<std::string(const std::string&)> refine = [](const std::string& raw) {
    return raw;
  };
  std::vector<std::string> languages;
  std::vector<std::optional<std::string>> prompts;
  std::vector<std::string> refined;
  std::vector<OpusBytes> uploads;  // the Opus each final transcription was given (empty: none)
  std::vector<std::string> files;  // the recordings sent from their files (retries)
  // Runs inside each final transcription with its upload's record (progress, the cancel).
  std::function<void(UploadProgress&)> during_upload;
  std::vector<SpeechHints> transcribe_hints;
  std::vector<std::string> refine_notes;
};

// Records every desktop action as one line, in order ("paste:text", "notify:Title|Message").
class FakeDesktop : public Desktop {
 public:
  // With apps holding "A" and "B" the answers are "A", "B", "B" and so on, since the last one is
  // never popped; an empty queue gives "TextEdit".
  std::string get_active_app() override {
    std::lock_guard lock(mutex);
    if (apps.empty()) return "TextEdit";
    std::string app = apps.front();
    if (apps.size() > 1) apps.pop_front();
    return app;
  }
  // Each call uses up one scripted result, and an empty queue means success: with paste_results
  // holding one false, the first paste fails and a retry works. The attempt is recorded either
  // way.
  bool copy_and_paste(const std::string& text, double delay, int retries) override {
    std::lock_guard lock(mutex);
    events.push_back("paste:" + text);
    paste_args.emplace_back(delay, retries);
    bool result = true;
    if (!paste_results.empty()) {
      result = paste_results.front();
      paste_results.pop_front();
    }
    // A failed paste leaves the old clipboard contents in place.
    if (result) clipboard = text;  // pasting goes through the clipboard
    return result;
  }
  [[nodiscard]] bool keystrokes_apart_from_held_keys() const override { return keys_apart; }
  bool keys_apart = true;  // a virtual keyboard of its own
  bool copy_to_clipboard(const std::string& text) override {
    std::lock_guard lock(mutex);
    events.push_back("copy:" + text);
    clipboard = text;
    return true;
  }
  std::optional<std::string> get_clipboard_contents() override {
    std::lock_guard lock(mutex);
    return clipboard;
  }
  // Only counted, not put into events, so tests that compare the whole list of actions do not see
  // it.
  void remember_clipboard() override {
    std::lock_guard lock(mutex);
    ++clipboard_remembered;
  }
  // The pair is stored as (retries, delay), the reverse of paste_args. The event is recorded
  // before the throw, so a failing undo still shows up as attempted.
  bool undo_in_active_app(int retries, double delay) override {
    std::lock_guard lock(mutex);
    events.push_back("undo");
    undo_args.emplace_back(retries, delay);
    if (undo_throws) throw std::runtime_error("undo exploded");
    return undo_result;
  }
  bool show_notification(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mutex);
    events.push_back("notify:" + title + "|" + message);
    notifications.push_back(title + "|" + message);
    // Thrown after recording, so a test can see which message was attempted and that the
    // application survived the failure.
    if (notify_throws) throw std::runtime_error("notification bus gone");
    return true;
  }
  // A desktop that draws buttons: the message as shown, the button kept for the test to press.
  bool show_notification_with_action(const std::string& title, const std::string& message,
                                     const NoticeAction& action) override {
    std::lock_guard lock(mutex);
    // Only events carries the button, as in "notify:Title|Message|[Label]"; notifications keeps
    // the plain form, so checks on it hold with or without a button. notify_throws has no effect
    // here.
    events.push_back("notify:" + title + "|" + message + "|[" + action.label + "]");
    notifications.push_back(title + "|" + message);
    buttons.push_back(action);
    return true;
  }
  void play_system_sound(const std::string& name) override {
    std::lock_guard lock(mutex);
    events.push_back("sound:" + name);
    sounds.push_back(name);
  }

  std::mutex mutex;              // the clipboard restore runs on a thread of its own
  std::deque<std::string> apps;  // answers of get_active_app; the last one repeats
  std::deque<bool> paste_results;
  bool undo_result = true;
  bool undo_throws = false;
  bool notify_throws = false;
  // Known starting contents let a test tell whether the user's clipboard was put back after a
  // paste.
  std::optional<std::string> clipboard = std::string("user clipboard");
  int clipboard_remembered = 0;
  std::vector<NoticeAction> buttons;  // of the notifications shown with one
  std::vector<std::string> events;
  std::vector<std::string> notifications;
  std::vector<std::string> sounds;
  std::vector<std::pair<double, int>> paste_args;
  std::vector<std::pair<int, double>> undo_args;
};

// Keeps the dictations in order. With `throws` set, the exception comes before anything is stored,
// so a failed call leaves recorded unchanged.
class FakeStats : public Statistics {
 public:
  void record_dictation(const std::string& text,
                        const std::optional<std::string>& app_name) override {
    if (throws) throw std::runtime_error("stats file lacks its members");
    // The marker keeps a missing app name distinct from an empty one.
    recorded.emplace_back(text, app_name.value_or("<none>"));
  }
  std::string get_stats_summary() override { return summary; }
  bool throws = false;
  std::string summary = "Total: 3 words";
  std::vector<std::pair<std::string, std::string>> recorded;
};

// The getters read their fields at the moment of the call, so a test can change a setting after
// the application is built and the next call sees it.
class FakeSettings : public Settings {
 public:
  [[nodiscard]] std::pair<bool, std::string> validate() const override { return validation; }
  [[nodiscard]] bool ENABLE_GATEWAY_MENU() const override { return gateway; }
  [[nodiscard]] std::string OPENAI_API_KEY() const override { return api_key; }
  [[nodiscard]] std::string TRANSCRIPTION_LANGUAGE() const override { return language; }
  [[nodiscard]] std::string OPENAI_BASE_URL() const override { return base_url; }
  [[nodiscard]] std::string HOTKEY_MODE() const override { return hotkey_mode; }
  std::string hotkey_mode = "hold";
  [[nodiscard]] bool LIVE_TYPING() const override { return live_typing; }
  bool live_typing = false;
  // Three answers: nullopt when the toggle was never stored, otherwise the stored true or false. A
  // plain lookup with a false default would lose the first case.
  [[nodiscard]] std::optional<bool> stored_toggle(const std::string& name) const override {
    const auto found = stored.find(name);
    return found == stored.end() ? std::nullopt : std::optional<bool>(found->second);
  }
  std::map<std::string, bool> stored;  // the toggles as if kept from an earlier run
  [[nodiscard]] std::string ACTIVE_PROFILE() const override { return active_profile; }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> SUPPORTED_LANGUAGES()
      const override {
    return languages;
  }
  // Looks up "profile.key", for example "personal.model". A missing value comes back as an empty
  // string, the same as one stored empty.
  [[nodiscard]] std::string get_profile_value(const std::string& profile,
                                              const std::string& key) const override {
    auto found = profiles.find(profile + "." + key);
    return found == profiles.end() ? std::string() : found->second;
  }
  // Changes the map, so later reads see the new value, and also logs it as "profile.key=value"; a
  // repeated write of the same value is logged again.
  void set_profile_value(const std::string& profile, const std::string& key,
                         const std::string& value) override {
    profiles[profile + "." + key] = value;
    writes.push_back(profile + "." + key + "=" + value);
  }
  void set_active_profile(const std::string& profile) override {
    active_profile = profile;
    writes.push_back("active=" + profile);
  }

  [[nodiscard]] std::string speech_engine() const override { return engine; }
  [[nodiscard]] bool transcribes_locally() const override { return local; }

  std::pair<bool, std::string> validation{true, ""};
  std::string engine;  // the menu's engine line; empty: none
  bool local = false;  // the built-in engine transcribes
  bool gateway = false;
  std::string api_key = "sk-test";
  std::string language = "en";
  // The surrounding spaces are handed out as they are, so a caller that wants a bare address has
  // to trim them.
  std::string base_url = " https://api.example.test/v1 ";
  std::string active_profile = "personal";
  std::vector<std::pair<std::string, std::string>> languages = {
      {"en", "English"}, {"pl", "Polish"}, {"auto", "Auto-detect \u26A0\uFE0F (Beta)"}};
  std::map<std::string, std::string> profiles;  // "profile.key" -> value
  std::vector<std::string> writes;              // every change, in order
};

// Background tasks and timers wait until the test runs them.
class ManualTasks : public Tasks {
 public:
  // fail_next works once: it resets itself, drops the task and throws, as starting a std::thread
  // may do. The following call queues normally.
  void run_in_background(std::function<void()> task) override {
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("cannot start thread");
    }
    background.push_back(std::move(task));
  }
  // The delay is stored for the test to check, not waited for. Unlike fail_next, fail_timers stays
  // on until the test clears it.
  void run_after(double seconds, std::function<void()> task) override {
    if (fail_timers) throw std::runtime_error("cannot start timer");
    timers.emplace_back(seconds, std::move(task));
  }
  // Runs the oldest background task.
  void run_next_background() {
    // Needs a non-empty queue, since front() on an empty deque is undefined. The task leaves the
    // queue before it runs, so it can queue more work, or throw, without being left at the front.
    auto task = std::move(background.front());
    background.pop_front();
    task();
  }
  void run_timers() {
    // Runs in the order queued, not by delay: timers of 5.0 and 1.0 seconds run in that order, and
    // the clock does not move. Timers set by a running timer also run in this call, so one that
    // always sets itself again would never let it return.
    while (!timers.empty()) {
      auto task = std::move(timers.front().second);
      timers.pop_front();
      task();
    }
  }
  std::deque<std::function<void()>> background;
  std::deque<std::pair<double, std::function<void()>>> timers;
  bool fail_next = false;
  bool fail_timers = false;
};

// Real threads (timers run at once), joined by the test before it looks at the results.
class JoiningTasks : public Tasks {
 public:
  // Destroying a std::thread that is still joinable ends the program, so whatever the test left
  // unjoined is joined here.
  ~JoiningTasks() override { join_all(); }
  void run_in_background(std::function<void()> task) override {
    // Tasks may start further tasks from their own threads, so the vector needs the lock.
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }
  // The delay is ignored: the task starts on its own thread straight away, with no order promised
  // against the others.
  void run_after(double, std::function<void()> task) override {
    run_in_background(std::move(task));
  }
  void join_all() {
    // Repeats because a joined task may have started another: the first pass joins A, the second
    // joins the B that A started, and the third finds nothing and returns. Must not be called from
    // one of these tasks, as a thread cannot join itself.
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(mutex_);
        // Taking the batch out lets the joins run without the lock; holding it would deadlock with
        // a task that is waiting in run_in_background().
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (auto& thread : batch)
        thread.join();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Counts starts and stops; the test fires the callback.
class FakeTimer : public RepeatingTimer {
 public:
  // Shared with the test rather than kept inside the timer, so the counts can still be read after
  // the application has destroyed its timer.
  struct Counts {
    int starts = 0, stops = 0;
    bool stop_throws = false;
    bool running = false;  // as a real timer: started again while running, it still runs
  };
  FakeTimer(std::shared_ptr<Counts> counts, std::function<void()> callback)
      : callback(std::move(callback)), counts_(std::move(counts)) {}
  void start() override {
    ++counts_->starts;
    counts_->running = true;
  }
  // Counted and marked as stopped before the throw, so the counts are right even for a stop that
  // fails.
  void stop() override {
    ++counts_->stops;
    counts_->running = false;
    if (counts_->stop_throws) throw std::runtime_error("timer stop failed");
  }
  std::function<void()> callback;  // the refresh; a test calls it as the timer would

 private:
  std::shared_ptr<Counts> counts_;
};

class FakeShell : public Shell {
 public:
  void create_status_item(const std::string& app_name, const std::string& title) override {
    created = app_name;
    titles.push_back(title);
  }
  void set_title(const std::string& title) override { titles.push_back(title); }
  // Replaces the whole menu and counts the rebuild. The marks in `checked` are not cleared, so
  // they may name titles that the new menu lacks.
  void set_menu(std::vector<MenuEntry> entries) override {
    menu = std::move(entries);
    ++menu_sets;
  }
  void set_checked(const std::string& title, bool value) override { checked[title] = value; }
  void show_alert(const std::string& title, const std::string& message) override {
    alerts.push_back(title + "|" + message);
  }
  // Each request is recorded, then takes the next answer. A queued nullopt acts out a cancelled
  // window in the middle of a sequence; an empty queue cancels too.
  std::optional<std::string> ask_text(const TextInputRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // The caller owns the timer, while the shell keeps its counts and a raw pointer. Nothing fires
  // by itself: a test calls last_timer->callback() while that timer is alive. The same index in
  // timers and intervals refers to the same timer.
  std::unique_ptr<RepeatingTimer> make_repeating_timer(double interval,
                                                       std::function<void()> callback) override {
    timers.push_back(std::make_shared<FakeTimer::Counts>());
    intervals.push_back(interval);
    auto timer = std::make_unique<FakeTimer>(timers.back(), std::move(callback));
    last_timer = timer.get();
    return timer;
  }
  void on_menu_about_to_show(const std::function<void()>& hook) override { about_to_show = hook; }
  void set_progress(const std::string& text) override { progress.push_back(text); }
  void show_failure(const std::string& reason) override { failures.push_back(reason); }
  void set_tooltip(const std::string& text) override { tooltip = text; }
  std::string tooltip;
  std::vector<std::string> failures;  // what the tooltip was told, in order
  // What the desktop does when the user opens the menu.
  void open_menu() {
    if (about_to_show) about_to_show();
  }
  // Returns at once instead of entering an event loop, so a test gets control back.
  int run() override { return 0; }
  void quit() override { ++quits; }

  std::optional<std::string> created;
  std::vector<std::string> progress;    // what the busy tooltip was told, in order
  std::function<void()> about_to_show;  // the hook the application left, if any
  std::vector<std::string> titles;
  std::vector<MenuEntry> menu;
  int menu_sets = 0;
  std::vector<std::string> alerts;
  std::map<std::string, bool> checked;             // the last check mark set on each title
  std::deque<std::optional<std::string>> answers;  // of the input windows; none left: cancelled
  std::vector<TextInputRequest> requests;
  std::vector<std::shared_ptr<FakeTimer::Counts>> timers;  // one per timer made
  std::vector<double> intervals;
  FakeTimer* last_timer = nullptr;  // valid while the application keeps it
  int quits = 0;
};

// Records what the overlay was told.
class FakeHud : public Hud {
 public:
  [[nodiscard]] bool is_supported() const override { return supported; }
  void show() override { ++shows; }
  void hide() override { ++hides; }
  void update(const HudUpdate& update) override { updates.push_back(update); }
  bool supported = true;
  int shows = 0, hides = 0;
  std::vector<HudUpdate> updates;
};

// The history in memory; every call is counted.
class FakeHistory : public History {
 public:
  // The id in the given entry is replaced by the next number, starting at 1. last_id only grows,
  // so the id of a removed entry is not handed out again.
  std::int64_t add(const HistoryEntry& entry) override {
    std::lock_guard lock(mutex);
    entries.push_back(entry);
    entries.back().id = ++last_id;
    return last_id;
  }
  // Replaces the whole entry with the same id, not single fields. The counter also rises when no
  // entry matches and the result is false.
  bool update(const HistoryEntry& entry) override {
    std::lock_guard lock(mutex);
    ++updates;
    for (auto& kept : entries) {
      if (kept.id == entry.id) {
        kept = entry;
        return true;
      }
    }
    return false;
  }
  bool remove(std::int64_t id) override {
    std::lock_guard lock(mutex);
    return std::erase_if(entries, [id](const HistoryEntry& e) { return e.id == id; }) > 0;
  }
  std::vector<HistoryEntry> recent(std::size_t limit) override {
    std::lock_guard lock(mutex);
    std::vector<HistoryEntry> newest(entries.rbegin(), entries.rend());
    // Only ever shortens: resizing to a larger limit would pad the list with blank entries. With
    // ids 1, 2, 3 and a limit of 2 the result is 3, 2.
    if (newest.size() > limit) newest.resize(limit);
    return newest;
  }
  std::optional<HistoryEntry> last_retryable() override {
    std::lock_guard lock(mutex);
    // Searches from the newest back, and returns a copy that stays valid once the lock is gone.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->retryable()) return *it;
    return std::nullopt;
  }
  AudioToKeep audio_to_keep() override {
    std::lock_guard lock(mutex);
    AudioToKeep keep;
    for (const auto& e : entries) {
      // The lists overlap: a retryable entry with a path goes into both, while one that cannot be
      // retried goes only into named.
      if (e.retryable()) keep.needed.push_back(e.audio_path);
      if (!e.audio_path.empty()) keep.named.push_back(e.audio_path);
    }
    return keep;
  }
  // The only entry; fails the test when there is not exactly one.
  HistoryEntry only() {
    std::lock_guard lock(mutex);
    if (entries.size() != 1) {
      // Marks the test as failed but does not stop it, so the caller carries on with a blank
      // entry.
      ADD_FAILURE() << entries.size() << " history entries";
      return {};
    }
    return entries.front();
  }

  std::mutex mutex;
  std::vector<HistoryEntry> entries;
  std::int64_t last_id = 0;
  int updates = 0;
};

// Recording files as names: each begin() makes "/rec/N.wav"; finished files can be read back.
class FakeRecordings : public RecordingStore {
 public:
  // The first call gives "/rec/1.wav". The name is not in files until finish(), so exists() is
  // false while recording.
  std::string begin() override {
    events.push_back("begin");
    current = "/rec/" + std::to_string(++made) + ".wav";
    return current;
  }
  // Stores under the name from the latest begin(), so begin() must come first. current stays set,
  // and a discard() afterwards removes the finished file.
  void finish(const WavBytes& whole) override {
    events.push_back("finish");
    files[current] = whole;
  }
  void discard() override {
    events.push_back("discard");
    files.erase(current);
  }
  bool exists(const std::string& path) override { return files.contains(path); }
  // As set in `kept_as`; else on disk while it is in `files`.
  Kept kept(const std::string& path) override {
    auto found = kept_as.find(path);
    if (found != kept_as.end()) return found->second;
    return {files.count(path) != 0 ? Kept::Where::DISK : Kept::Where::NOWHERE, 0.0, {}};
  }
  // Looks only in files, as exists() does; an answer scripted in kept_as changes neither.
  std::optional<WavBytes> read(const std::string& path) override {
    auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
  std::vector<Recovered> recover() override { return recovered; }
  // Deletes nothing: it notes the needed paths of each call and leaves out the named ones.
  void apply_retention(const AudioToKeep& keep) override { retention_keeps.push_back(keep.needed); }

  std::vector<std::string> events;
  std::string current;
  int made = 0;
  std::map<std::string, WavBytes> files;
  std::map<std::string, Kept> kept_as;
  std::vector<Recovered> recovered;
  std::vector<std::vector<std::string>> retention_keeps;
};

// Records begin / finish / discard; finish gives `opus` as the recording's encoding.
class FakeUploadEncoder : public UploadEncoder {
 public:
  void begin() override { events.push_back("begin"); }
  // The audio is kept for inspection but not encoded; the result is `opus` as the test left it,
  // where nullopt means no encoding was produced.
  std::optional<OpusBytes> finish(const WavBytes& whole) override {
    events.push_back("finish");
    finished_with = whole;
    return opus;
  }
  void discard() override { events.push_back("discard"); }

  std::vector<std::string> events;
  WavBytes finished_with;
  // Only the four letters an Ogg stream opens with: enough to recognise the upload, not a playable
  // file.
  std::optional<OpusBytes> opus = OpusBytes{'O', 'g', 'g', 'S'};
};

// Unlike the application's own fallback text, so a title that should come from the listener
// shows where it came from.
inline constexpr const char* FAKE_HOTKEY_TEXT = "Ctrl + Alt + F9";

// Shared between a listener and the test, so the state and counts outlast the listener.
struct HotkeyCounts {
  int starts = 0, stops = 0;
  HotkeyState started_state = HotkeyState::listening;  // what a start ends in
  HotkeyState state = HotkeyState::off;
};

class FakeHotkey : public HotkeyControl {
 public:
  explicit FakeHotkey(std::shared_ptr<HotkeyCounts> counts = std::make_shared<HotkeyCounts>())
      : counts_(std::move(counts)) {}
  void start() override {
    ++counts_->starts;
    // Set started_state to something other than listening to act out a start that does not end in
    // a working listener.
    counts_->state = counts_->started_state;
  }
  void stop() override {
    ++counts_->stops;
    counts_->state = HotkeyState::off;
  }
  [[nodiscard]] std::string get_hotkey_string() const override { return FAKE_HOTKEY_TEXT; }
  [[nodiscard]] HotkeyState state() const override { return counts_->state; }

 private:
  std::shared_ptr<HotkeyCounts> counts_;
};

// Polls a condition for up to ten seconds of real time.
inline bool wait_for(const std::function<bool()>& done) {
  // 2000 waits of 5 ms make the ten seconds, longer if the condition itself is slow.
  for (int i = 0; i < 2000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Asked once more, so a condition that came true during the last wait still counts. It is
  // therefore called again after a success too, and must not change anything by being asked.
  return done();
}

// Records the fields the settings window was opened on.
struct FakeSettingsWindow : SettingsUi {
  void open(const std::string& focus) override { opened.push_back(focus); }
  std::vector<std::string> opened;
};

// Everything an application under test is built from, and the captured log.
struct Rig {
  Rig() {
    // The clock is not among the fields services() fills in, so it is installed here, before any
    // application is built.
    set_clock(clock);
    set_log_sink([this](std::string_view line) {
      // Lines may come from several threads, and the view is copied into a string because it need
      // not outlive the call.
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    });
  }
  ~Rig() {
    // The sink writes into this rig's log, so it is removed before the members go; a line logged
    // later would otherwise reach a destroyed vector.
    set_log_sink({});
    set_clock(nullptr);
  }

  // Each call hands out the same doubles, so two applications made from one rig share their
  // records.
  AppServices services() {
    AppServices s;
    s.recorder = recorder;
    s.speech = speech;
    s.desktop = desktop;
    s.stats = stats;
    s.settings = settings;
    s.tasks = tasks;
    s.shell = shell;
    s.hud = hud;
    // History and recordings are given together or not at all. Set keep_history before calling
    // make_app(), as it is read only here.
    if (keep_history) {
      s.history = history;
      s.recordings = recordings;
    }
    s.upload_encoder = upload_encoder;
    s.wording = wording;
    // Each listener gets its own counts, but the two handlers are overwritten, so on_press and
    // on_release belong to the newest one. The dispatch argument is ignored: a test calls the
    // handlers directly, on its own thread.
    s.hotkey_factory = [this](HotkeyHandler press, HotkeyHandler release, HotkeyDispatch) {
      hotkeys.push_back(std::make_shared<HotkeyCounts>());
      // Copied when the listener is made, so a later change to hotkey_started_state affects only
      // later listeners; for an existing one, change its entry in hotkeys.
      hotkeys.back()->started_state = hotkey_started_state;
      auto hotkey = std::make_unique<FakeHotkey>(hotkeys.back());
      on_press = std::move(press);
      on_release = std::move(release);
      return hotkey;
    };
    return s;
  }

  std::unique_ptr<VoiceToTextApp> make_app() {
    // The platform name is fixed, so the application is told the same one whatever machine runs
    // the tests.
    return std::make_unique<VoiceToTextApp>(services(), "Linux");
  }

  // Matches a whole line, not a part of one, and takes the lock because other threads may still be
  // logging.
  bool logged(const std::string& line) {
    std::lock_guard lock(log_mutex);
    for (const auto& entry : log)
      if (entry == line) return true;
    return false;
  }

  // Held by their concrete types, so tests can reach the scripting fields that the service
  // interfaces do not have.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<ManualTasks> tasks = std::make_shared<ManualTasks>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeHud> hud = std::make_shared<FakeHud>();
  // Off by default: the history adds menu entries the menu tests do not expect.
  bool keep_history = false;
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::shared_ptr<FakeRecordings> recordings = std::make_shared<FakeRecordings>();
  std::shared_ptr<FakeUploadEncoder> upload_encoder = std::make_shared<FakeUploadEncoder>();
  // Absent unless a test reads wording files from a folder of its own.
  std::shared_ptr<wording::WordingStore> wording;
  std::vector<std::shared_ptr<HotkeyCounts>> hotkeys;  // one per listener made
  HotkeyState hotkey_started_state = HotkeyState::listening;
  HotkeyHandler on_press, on_release;
  std::mutex log_mutex;
  // Take log_mutex before reading this directly while other threads may still log.
  std::vector<std::string> log;
};

}  // namespace tovira::testing
