#include "app/production/local_engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/service_errors.h"
#include "local_models/local_models.h"
#include "whisper/models/speech_model.h"

namespace tovira {

namespace {

// How often a final transcription repeats its cancel while a preview still holds the engine.
constexpr auto GIVE_WAY_POLL = std::chrono::milliseconds(10);

}  // namespace

struct LocalEngine::State {
  LocalEngineSettings settings;

  std::mutex mutex;  // the fields below
  std::condition_variable changed;
  std::unique_ptr<whisper::WhisperEngine> engine;
  std::filesystem::path loaded_from;
  bool loading = false;
  std::uint64_t uses = 0;  // counts transcriptions, so an unload knows whether one came since
  bool stopping = false;
  bool drop_after_use = false;  // unloaded while a transcription held the model

  std::mutex running;  // held by the transcription under way
  std::atomic<bool> final_waiting{false};
  std::atomic<bool> preview_running{false};

  // The model for the setting's folder, loaded here when it is not; throws TranscriptionError.
  whisper::WhisperEngine& ready() {
    const local_models::ModelFolder folder =
        local_models::locate(settings.model(), settings.models_dir);
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !loading; });
    if (engine && loaded_from == folder.path) {
      return *engine;
    }
    if (const auto missing = local_models::missing_files(folder.path); !missing.empty()) {
      throw TranscriptionError(local_models::not_ready_message(folder, missing));
    }
    loading = true;
    engine.reset();  // another model's memory goes before the next one's comes
    lock.unlock();
    whisper::LoadResult loaded = settings.load(folder.path);
    lock.lock();
    loading = false;
    changed.notify_all();
    if (!loaded.engine) {
      log_line("[Engine] The model in " + folder.path.string() +
               " cannot be used: " + loaded.error);
      throw TranscriptionError("The model cannot be used (" + loaded.error +
                               "). Download the model in Settings again.");
    }
    log_line("[Engine] Model loaded from " + folder.path.string());
    engine = std::move(loaded.engine);
    loaded_from = folder.path;
    return *engine;
  }

  // After a transcription: the model goes once the idle time passes without another.
  void schedule_unload(const std::shared_ptr<State>& self) {
    const double seconds = settings.unload_after ? settings.unload_after() : 0.0;
    if (seconds <= 0.0) {
      return;
    }
    std::uint64_t seen = 0;
    {
      const std::lock_guard lock(mutex);
      seen = uses;
    }
    try {
      std::thread([self, seen, seconds] {
        std::unique_lock lock(self->mutex);
        const bool woken =
            self->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [&] { return self->stopping || self->uses != seen; });
        if (woken || !self->engine || self->loading) {
          return;
        }
        // Not while a transcription holds it: the next idle time takes it then.
        std::unique_lock running(self->running, std::try_to_lock);
        if (!running.owns_lock()) {
          return;
        }
        self->engine.reset();
        self->loaded_from.clear();
        log_line("[Engine] Model unloaded after " + std::to_string(static_cast<int>(seconds / 60)) +
                 " idle minutes");
      }).detach();
    } catch (const std::system_error&) {  // no thread to spare: the model stays
    }
  }
};

whisper::LoadResult load_whisper_engine(const std::filesystem::path& folder) {
  return whisper::WhisperEngine::load(folder);
}

LocalEngine::LocalEngine(LocalEngineSettings settings) : state_(std::make_shared<State>()) {
  if (!settings.load) {
    settings.load = load_whisper_engine;
  }
  state_->settings = std::move(settings);
}

LocalEngine::~LocalEngine() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
}

void LocalEngine::preload() {
  try {
    std::thread([state = state_] {
      try {
        state->ready();
      } catch (const TranscriptionError& error) {
        log_line(std::string("[Engine] ") + error.what());
      }
    }).detach();
  } catch (const std::system_error&) {  // no thread to spare: the first dictation loads it
  }
}

std::string LocalEngine::transcribe(std::span<const float> samples, const std::string& language,
                                    const std::string& prompt, bool preview,
                                    const std::atomic<bool>* cancelled) {
  State& state = *state_;
  std::unique_lock<std::mutex> running(state.running, std::defer_lock);
  if (preview) {
    if (state.final_waiting || !running.try_lock()) {
      throw TranscriptionError("the engine is busy with the dictation");
    }
    state.preview_running = true;
    if (state.final_waiting) {  // came just now: give way before starting
      state.preview_running = false;
      throw TranscriptionError("the engine is busy with the dictation");
    }
  } else {
    state.final_waiting = true;
    // A preview holding the engine is cancelled until it lets go (its own start may clear one
    // cancel, so it is repeated).
    while (!running.try_lock()) {
      {
        const std::lock_guard lock(state.mutex);
        if (state.preview_running && state.engine) {
          state.engine->cancel();
        }
      }
      std::this_thread::sleep_for(GIVE_WAY_POLL);
    }
    state.final_waiting = false;
  }
  struct Done {
    State& state;
    bool preview;
    ~Done() {
      if (preview) {
        state.preview_running = false;
      }
      const std::lock_guard lock(state.mutex);
      if (state.drop_after_use) {  // the model was let go of meanwhile: it goes now
        state.drop_after_use = false;
        state.engine.reset();
        log_line("[Engine] Model unloaded");
      }
    }
  } done{state, preview};

  whisper::WhisperEngine& engine = state.ready();
  whisper::TranscribeRequest request;
  request.samples = samples;
  request.language = language == "auto" ? "" : language;
  request.prompt = prompt;
  std::string text;
  // The user's cancel reaches the engine from a watcher while it runs.
  std::atomic<bool> done_watching{false};
  std::thread watcher;
  if (cancelled != nullptr) {
    watcher = std::thread([&] {
      while (!done_watching) {
        if (*cancelled) {
          engine.cancel();
          return;
        }
        std::this_thread::sleep_for(GIVE_WAY_POLL);
      }
    });
  }
  struct StopWatching {
    std::atomic<bool>& done;
    std::thread& watcher;
    ~StopWatching() {
      done = true;
      if (watcher.joinable()) {
        watcher.join();
      }
    }
  } stop_watching{done_watching, watcher};
  try {
    text = engine.transcribe(request).text;
  } catch (const whisper::Cancelled&) {
    if (cancelled != nullptr && *cancelled) {
      return {};
    }
    throw TranscriptionError("the engine gave way to the dictation");
  } catch (const std::runtime_error& error) {
    throw TranscriptionError(std::string("The built-in engine failed: ") + error.what());
  }
  {
    const std::lock_guard lock(state.mutex);
    ++state.uses;
  }
  state.changed.notify_all();
  running.unlock();
  if (!preview) {
    state.schedule_unload(state_);
  }
  return text;
}

void LocalEngine::unload() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&] { return !state.loading; });
  if (!state.engine) {
    return;
  }
  state.loaded_from.clear();
  std::unique_lock running(state.running, std::try_to_lock);
  if (!running.owns_lock()) {
    state.drop_after_use = true;
    return;
  }
  state.engine.reset();
  log_line("[Engine] Model unloaded");
}

std::string LocalEngine::describe() const {
  const std::string model = state_->settings.model();
  const std::lock_guard lock(state_->mutex);
  if (state_->loading) {
    return model + ", loading";
  }
  return model + (state_->engine ? ", loaded" : ", not loaded");
}

}  // namespace tovira
