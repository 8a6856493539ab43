/*
 * Puts small adapters around the config, recorder, hotkey, recordings, encoder and speech modules
 * and hands them out through factory functions as the interfaces the controller works with. The
 * adapters and the callbacks given to the engines read the process-wide config when they are
 * called, so a changed setting needs no rebuilding. The recordings store and the live encoder
 * share one recorder: each pulls frames from it by position, through a callback holding its own
 * reference. Slow work goes to detached threads that nothing joins, so whatever such a task uses
 * must stay alive by itself.
 */
#include "app/production/production.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "app/error_text.h"
#include "app/production/engine_choice.h"
#include "app/production/speech_clients.h"
#include "audio/audio.h"
#include "audio/live_encoder.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/paths.h"
#include "config/config.h"
#include "history/sqlite_history.h"
#include "hotkey/hotkey.h"
#include "local_models/local_models.h"
#include "net/http.h"
#include "recordings/kept_recordings.h"
#include "recordings/recordings.h"

namespace tovira {

namespace {

// The host a base URL names, without a user or password it may carry.
std::string service_host(const std::string& base_url) {
  // Three cuts in turn: from a scheme followed by name:word@host:8080/v1, the first leaves
  // name:word@host:8080/v1, the second name:word@host:8080 and the third host:8080. A port stays,
  // and an address without a scheme goes through the same last two cuts.
  const auto scheme = base_url.find("://");
  std::string rest = scheme == std::string::npos ? base_url : base_url.substr(scheme + 3);
  // The path goes before the '@' is looked for; otherwise an '@' inside the path would be taken
  // for the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, so a password that itself contains one is dropped whole.
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    rest = rest.substr(at + 1);
  }
  return rest;
}

// An adapter, not the config itself: the config's languages are static and its profiles are
// records, not keyed values.
class ProcessConfig : public Settings {
 public:
  // The config's own verdict comes first, and the model is looked for only when that verdict is
  // good. The folder is located and examined again at each call, so a model downloaded or deleted
  // in the meantime changes the answer.
  [[nodiscard]] std::pair<bool, std::string> validate() const override {
    auto verdict = config.validate();
    if (verdict.first && config.TRANSCRIPTION_ENGINE() == "local") {
      // The built-in engine can dictate only once its model is on disk: the settings window
      // offers the download.
      const auto folder = local_models::locate(config.LOCAL_MODEL(), models_dir());
      if (const auto missing = local_models::missing_files(folder.path); !missing.empty()) {
        return {false, local_models::not_ready_message(folder, missing)};
      }
    }
    return verdict;
  }
  [[nodiscard]] bool ENABLE_GATEWAY_MENU() const override { return config.ENABLE_GATEWAY_MENU(); }
  [[nodiscard]] bool LIVE_TYPING() const override { return config.LIVE_TYPING(); }
  [[nodiscard]] bool transcribes_locally() const override {
    return config.TRANSCRIPTION_ENGINE() == "local";
  }
  [[nodiscard]] std::string speech_engine() const override {
    if (config.TRANSCRIPTION_ENGINE() == "local") {
      const std::string model = config.LOCAL_MODEL();
      // Shows only the part after the last slash: "openai/whisper-base" becomes "whisper-base".
      // Without a slash, npos + 1 wraps round to 0 and the whole name is kept.
      return "Speech: built-in engine (" + model.substr(model.find_last_of('/') + 1) + ")";
    }
    return "Speech: service at " + service_host(config.OPENAI_BASE_URL());
  }
  [[nodiscard]] std::string OPENAI_API_KEY() const override { return config.OPENAI_API_KEY(); }
  [[nodiscard]] std::string TRANSCRIPTION_LANGUAGE() const override {
    return config.TRANSCRIPTION_LANGUAGE();
  }
  [[nodiscard]] std::string OPENAI_BASE_URL() const override { return config.OPENAI_BASE_URL(); }
  [[nodiscard]] std::string ACTIVE_PROFILE() const override { return config.ACTIVE_PROFILE(); }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> SUPPORTED_LANGUAGES()
      const override {
    return Config::SUPPORTED_LANGUAGES();
  }
  [[nodiscard]] std::string get_profile_value(const std::string& profile,
                                              const std::string& key) const override {
    const Profile record = config.get_profile(profile);
    if (key == "api_key") {
      return record.api_key;
    }
    if (key == "base_url") {
      return record.base_url;
    }
    if (key == "transcription_model") {
      return record.transcription_model;
    }
    if (key == "refine_model") {
      return record.refine_model;
    }
    // An unknown key reads as an empty string, which the caller cannot tell from a known field
    // that is empty.
    return {};
  }
  void set_profile_value(const std::string& profile, const std::string& key,
                         const std::string& value) override {
    config.set_profile_value(profile, key, value);
  }
  void set_active_profile(const std::string& profile) override {
    config.set_active_profile(profile);
  }
  [[nodiscard]] std::string HOTKEY_MODE() const override { return config.HOTKEY_MODE(); }
  [[nodiscard]] std::optional<bool> stored_toggle(const std::string& name) const override {
    return config.toggle(name);
  }
  void store_toggle(const std::string& name, bool on) override { config.set_toggle(name, on); }
  void store_language(const std::string& code) override { config.set_language(code); }
  [[nodiscard]] std::optional<std::string> hotkey_problem() const override {
    return hotkey_setting_problem(config.HOTKEY_MODIFIERS(), config.HOTKEY_KEY());
  }
};

// An exception leaving a thread's body would end the whole process: a failed task costs only
// itself.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    log_line("Error in background task: " + error_text(std::current_exception()));
  }
}

// Daemon threads: detached, never joined; the process ends them.
class DetachedThreads : public Tasks {
 public:
  void run_in_background(std::function<void()> task) override {
    // The task moves into the thread's own closure, so it outlives this call; anything it refers
    // to without owning must live as long.
    std::thread([task = std::move(task)] { run_guarded(task); }).detach();
  }
  void run_after(double seconds, std::function<void()> task) override {
    // The wait takes up a thread of its own and cannot be called off, so a task that may be out of
    // date when it runs must check that itself.
    std::thread([seconds, task = std::move(task)] {
      sleep_seconds(seconds);
      run_guarded(task);
    }).detach();
  }
};

// Joins the hotkey listener and the keyboard source behind one interface. The combination is the
// listener's business, while the cancel key is grabbed on the source directly, which is why this
// class keeps a reference of its own. With no source, the cancel key calls do nothing.
class GlobalHotkey : public HotkeyControl {
 public:
  GlobalHotkey(HotkeyHandler on_press, HotkeyHandler on_release, HotkeyDispatch dispatch,
               std::shared_ptr<KeyboardSource> keyboard, HotkeyLabels labels)
      : keyboard_(keyboard),
        listener_(std::move(on_press), std::move(on_release),
                  HotkeyListenerOptions{std::move(dispatch), std::move(keyboard), std::nullopt,
                                        std::nullopt, labels}) {}
  void start() override { listener_.start(); }
  void stop() override { listener_.stop(); }
  [[nodiscard]] std::string get_hotkey_string() const override {
    return listener_.get_hotkey_string();
  }
  [[nodiscard]] HotkeyState state() const override {
    switch (listener_.status()) {
      case HotkeyStatus::listening:
        return HotkeyState::listening;
      case HotkeyStatus::taken:
        return HotkeyState::taken;
      // The controller knows three states, so whatever else the listener reports counts as off.
      default:
        return HotkeyState::off;
    }
  }
  void grab_cancel_key(std::function<void()> on_cancel) override {
    if (keyboard_) {
      keyboard_->grab_cancel_key(std::move(on_cancel));
    }
  }
  void release_cancel_key() override {
    if (keyboard_) {
      keyboard_->release_cancel_key();
    }
  }
  void set_on_taken(std::function<void(const std::string& reason)> on_taken) override {
    listener_.set_on_taken(std::move(on_taken));
  }

 private:
  // Must stay declared before the listener. Members are initialised in this order, and the
  // constructor copies the pointer here before moving it into the listener's options; the other
  // way round, this copy would be taken from an emptied pointer. Destruction runs in reverse, so
  // the source is still held while the listener goes.
  std::shared_ptr<KeyboardSource> keyboard_;
  HotkeyListener listener_;
};

// The recordings module behind the controller's seam: one writer, one recording at a time.
class DiskRecordings : public RecordingStore {
 public:
  DiskRecordings(const std::shared_ptr<Recorder>& recorder, std::filesystem::path folder)
      : folder_(std::move(folder)) {
    // Looks for leftovers before the writer below exists, so a recording of this run cannot be
    // mistaken for an unfinished one. A failure is logged and costs only the recovery:
    // construction goes on with an empty list.
    try {
      for (const auto& file : recordings::recover_recordings(folder_)) {
        recovered_.push_back({file.path.string(), file.start_time, file.duration});
      }
    } catch (const std::exception& error) {
      log_line(std::string("[Recordings] Could not look for unfinished recordings: ") +
               error.what());
    }
    recordings::WriterOptions options;
    options.folder = folder_;
    // The callback copies the shared pointer, so the recorder lives as long as these options do,
    // whoever else lets go of it.
    options.source = [recorder](std::size_t first_frame, std::vector<float>& out) {
      return recorder->copy_frames_since(first_frame, out);
    };
    options.format = {Config::SAMPLE_RATE, Config::CHANNELS};
    options.on_finished = [](const recordings::FinishedRecording& finished) {
      if (!finished.ok()) {
        log_line("[Recordings] " + finished.file.path.string() + ": " + finished.error);
      }
    };
    kept_ = std::make_unique<recordings::KeptRecordings>(std::move(options));
  }

  // Notes the new recording's id for finish() and discard(), which are not told which recording
  // they mean. The path returned is the form in which exists(), kept() and read() take a
  // recording.
  std::string begin() override {
    const auto started = kept_->begin();
    current_ = started.id;
    return started.file.path.string();
  }
  void finish(const WavBytes& whole) override { kept_->finish(current_.load(), whole); }
  void discard() override { kept_->discard(current_.load()); }
  // Looks at the disk alone, whereas kept() also knows of recordings held in memory. With the
  // error code overload, a path that cannot be examined counts as absent instead of throwing.
  bool exists(const std::string& path) override {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
  }
  Kept kept(const std::string& path) override {
    const recordings::Whereabouts found = kept_->whereabouts(path);
    Kept kept;
    kept.seconds = found.seconds;
    kept.problem = found.problem;
    // Maps each value by name, so the two enums need not share an order or numbering. There is no
    // default branch, which lets a compiler warn here when a value is added.
    switch (found.where) {
      case recordings::Whereabouts::Where::DISK:
        kept.where = Kept::Where::DISK;
        break;
      case recordings::Whereabouts::Where::MEMORY:
        kept.where = Kept::Where::MEMORY;
        break;
      case recordings::Whereabouts::Where::PARTIAL:
        kept.where = Kept::Where::PARTIAL;
        break;
      case recordings::Whereabouts::Where::NOWHERE:
        kept.where = Kept::Where::NOWHERE;
        break;
    }
    return kept;
  }
  std::optional<WavBytes> read(const std::string& path) override { return kept_->read(path); }
  std::vector<Recovered> recover() override {
    // Gives the constructor's list away once: the exchange leaves it empty, so a second call gets
    // nothing, and the lock keeps two callers from both receiving it.
    const std::lock_guard lock(mutex_);
    return std::exchange(recovered_, {});
  }
  void apply_retention(const AudioToKeep& keep) override {
    // With an incomplete list, recordings that unread entries still need would look unneeded and
    // could be deleted, so nothing is touched.
    if (!keep.complete) {
      log_line("[Recordings] Old recordings kept this time: the history could not be read");
      return;
    }
    std::set<std::filesystem::path> needed(keep.needed.begin(), keep.needed.end());
    // Runs before the partial twins join the set, so it is given just the paths the history
    // listed.
    kept_->release_held_except(needed);
    // The part a failed file kept stays as long as its recording's entry does.
    for (const std::string& path : keep.needed) {
      // The loop reads the original list and not the set it adds to, so a twin is not given a twin
      // of its own.
      needed.insert(recordings::partial_twin(path));
    }
    const std::set<std::filesystem::path> named(keep.named.begin(), keep.named.end());
    recordings::RetentionPolicy policy;
    // Raised to zero before the cast: -1 turned straight into an unsigned size would be the
    // largest count there is.
    policy.keep_count = static_cast<std::size_t>(std::max(0, config.KEEP_RECORDINGS()));
    recordings::apply_retention(folder_, policy, needed, named);
  }

 private:
  std::filesystem::path folder_;
  // A pointer because it is built in the constructor's body, after the recovery has run.
  std::unique_ptr<recordings::KeptRecordings> kept_;
  // Zero until the first begin(), and replaced by each later one, so finish() and discard() reach
  // only the newest recording. Atomic, so the thread that ends a recording need not be the one
  // that began it.
  std::atomic<recordings::RecordingWriter::Id> current_{0};
  std::mutex mutex_;
  std::vector<Recovered> recovered_;
};

// The live encoder behind the controller's seam, skipped when the upload is to be WAV anyway.
class LiveUploadEncoder : public UploadEncoder {
 public:
  explicit LiveUploadEncoder(const std::shared_ptr<Recorder>& recorder)
      : encoder_({.source =
                      [recorder](std::size_t first_frame, std::vector<float>& out) {
                        return recorder->copy_frames_since(first_frame, out);
                      },
                  .sample_rate = Config::SAMPLE_RATE,
                  .channels = Config::CHANNELS}) {}

  void begin() override {
    if (config.UPLOAD_FORMAT() == "wav") {
      // Discards instead of just returning, because finish() and copy_encoded() ask the encoder
      // whatever the format is, and must not meet what an earlier recording left. The format is
      // read once per recording, so a change during one counts from the next.
      encoder_.discard();
      return;
    }
    encoder_.begin();
  }
  std::optional<OpusBytes> finish(const WavBytes& whole) override { return encoder_.finish(whole); }
  void discard() override { encoder_.discard(); }
  std::size_t copy_encoded(std::size_t from, OpusBytes& out) override {
    return encoder_.copy_encoded(from, out);
  }

 private:
  LiveEncoder encoder_;
};

}  // namespace

std::shared_ptr<Settings> make_config_settings() {
  return std::make_shared<ProcessConfig>();
}

std::shared_ptr<Recorder> make_recorder(std::shared_ptr<CaptureBackend> capture) {
  auto recorder = std::make_shared<AudioRecorder>(AudioRecorderOptions{std::move(capture)});
  recorder->warm_up();  // in the background, so the first press starts as quickly as the next
  return recorder;
}

std::shared_ptr<SpeechService> make_speech_clients() {
  try {
    std::thread(net::prepare).detach();  // off the UI thread; the pool outlives any caller
  } catch (const std::system_error&) {   // no thread to spare: the first request prepares itself
  }
  // Passes functions instead of values, so the clients can ask for the current settings instead of
  // keeping those of start-up.
  return std::make_shared<SpeechClients>(SpeechSettingsSource{
      [] { return config.service_settings(); }, [] { return config.TRANSCRIPTION_LANGUAGE(); },
      [] { return config.UPLOAD_FORMAT(); }});
}

std::shared_ptr<LocalEngine> make_local_engine() {
  // The model and the idle time are asked for when needed, but the models folder is fixed here.
  // Minutes become seconds: 5 gives 300.0, and 0 stays 0, which means never. The empty loader
  // selects the real engine.
  return std::make_shared<LocalEngine>(LocalEngineSettings{
      [] { return config.LOCAL_MODEL(); },
      [] { return 60.0 * config.LOCAL_MODEL_UNLOAD_MINUTES(); }, models_dir(), nullptr});
}

std::shared_ptr<SpeechService> make_speech_engines() {
  auto local = make_local_engine();
  // The setting at this moment decides only whether to load ahead. After a later switch to the
  // built-in engine, the model is mapped at its first use.
  if (config.TRANSCRIPTION_ENGINE() == "local") {
    local->preload();
  }
  return make_speech_engines(std::move(local));
}

std::shared_ptr<SpeechService> make_speech_engines(std::shared_ptr<LocalEngine> local) {
  // The engine, the key and the model name are looked up through functions, so one object serves
  // across a change of settings. The key is tested only for being present. The last function names
  // the model of the engine it is asked about, which need not be the chosen one.
  return std::make_shared<EngineChoice>(
      EngineChoice::Parts{make_speech_clients(), std::move(local),
                          [] { return config.TRANSCRIPTION_ENGINE() == "local"; },
                          [] { return !config.OPENAI_API_KEY().empty(); },
                          [](bool built_in) {
                            return built_in ? config.LOCAL_MODEL() : config.TRANSCRIPTION_MODEL();
                          }});
}

std::shared_ptr<Tasks> make_detached_threads() {
  return std::make_shared<DetachedThreads>();
}

HotkeyFactory make_hotkey_factory(std::shared_ptr<KeyboardSource> keyboard, HotkeyLabels labels) {
  // The factory may be called repeatedly, so the keyboard source is copied into each hotkey and
  // shared by them, while the handlers belong to one call and are moved on.
  return [keyboard = std::move(keyboard), labels](
             HotkeyHandler on_press, HotkeyHandler on_release,
             HotkeyDispatch dispatch) -> std::unique_ptr<HotkeyControl> {
    return std::make_unique<GlobalHotkey>(std::move(on_press), std::move(on_release),
                                          std::move(dispatch), keyboard, labels);
  };
}

std::shared_ptr<History> make_history(std::shared_ptr<Desktop> desktop) {
  // The callback holds its own reference to the desktop; without a desktop the message is dropped.
  return std::make_shared<SqliteHistory>(history_file(), [desktop](const std::string& message) {
    if (desktop) {
      desktop->show_notification("Tovira", message);
    }
  });
}

std::shared_ptr<RecordingStore> make_recording_store(std::shared_ptr<Recorder> recorder) {
  return std::make_shared<DiskRecordings>(recorder, recordings_dir());
}

std::shared_ptr<UploadEncoder> make_upload_encoder(std::shared_ptr<Recorder> recorder) {
  return std::make_shared<LiveUploadEncoder>(recorder);
}

}  // namespace tovira
