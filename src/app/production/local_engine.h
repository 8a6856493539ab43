#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "whisper/whisper.h"

namespace tovira {

// What the built-in engine reads at the moment of use.
struct LocalEngineSettings {
  std::function<std::string()> model;    // LOCAL_MODEL: a hub id or a folder
  std::function<double()> unload_after;  // idle seconds before the model goes; 0: never
  std::filesystem::path models_dir;      // where hub ids' folders are
  // Loads a checkpoint folder; the real engine unless a test hands in another.
  std::function<whisper::LoadResult(const std::filesystem::path&)> load;
};

// The built-in engine as the program keeps it: the model mapped once (in the background at
// start-up, or at the first use), one transcription at a time, a final transcription before any
// preview (a preview under way gives way at once), and the model let go after the chosen idle
// time. Every method may be called from any thread but the UI thread.
class LocalEngine {
 public:
  explicit LocalEngine(LocalEngineSettings settings);
  ~LocalEngine();
  LocalEngine(const LocalEngine&) = delete;
  LocalEngine& operator=(const LocalEngine&) = delete;

  // Maps the model on a thread of its own and returns at once; nothing when it is loaded.
  void preload();
  // 16 kHz mono samples to text ("" when nothing was said). `language` "auto" or empty: detected.
  // Throws TranscriptionError saying what to do when the model is missing or damaged, and, for a
  // preview, when a final transcription needs the engine. A set `cancelled` (the user's Escape
  // while it processes) ends it soon after, with "".
  std::string transcribe(std::span<const float> samples, const std::string& language,
                         const std::string& prompt, bool preview,
                         const std::atomic<bool>* cancelled = nullptr);
  // Lets go of the model before its files are deleted: the next transcription looks for them
  // again (and, without them, says to download the model). One under way keeps it until it ends.
  void unload();
  // "openai/whisper-base, loaded" and the like, for the menu and About.
  [[nodiscard]] std::string describe() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the loading and unloading threads
};

// The real engine's loader.
whisper::LoadResult load_whisper_engine(const std::filesystem::path& folder);

}  // namespace tovira
