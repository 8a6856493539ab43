#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The speech engine the program calls: Whisper's encoder-decoder on the CPU, reading a Hugging
// Face checkpoint folder (model.safetensors, config.json, generation_config.json,
// preprocessor_config.json, vocab.json, merges.txt, added_tokens.json) in place.
namespace tovira::whisper {

struct EngineOptions {
  int threads = 0;  // 0: the physical cores, at most 4
};

struct TranscribeRequest {
  std::span<const float> samples;  // 16 kHz mono, [-1, 1]; any length
  std::string language;            // "en", "de", ...; empty or "auto": detected from the audio
  std::string prompt;              // previous text or a vocabulary; empty for none
};

struct Transcript {
  std::string text;         // trimmed; empty when no speech was heard
  std::string language;     // the language used (detected or asked for), e.g. "en"
  bool no_speech = false;   // silence or noise: nothing to paste
  std::vector<int> tokens;  // the text tokens of every window, in order (for tests and history)
};

class WhisperEngine;

struct LoadResult {
  std::unique_ptr<WhisperEngine> engine;  // absent on failure
  std::string error;                      // why, naming the file and the tensor where there is one
};

class WhisperEngine {
 public:
  // Loads a checkpoint folder; never throws.
  static LoadResult load(const std::filesystem::path& model_dir, const EngineOptions& options = {});
  virtual ~WhisperEngine() = default;

  // Runs on the caller's thread (a worker, never the UI thread). Throws Cancelled when cancel()
  // is called meanwhile (honoured within 50 ms), std::runtime_error on other failures.
  virtual Transcript transcribe(const TranscribeRequest& request) = 0;
  // May be called from any thread; ends the transcription under way, if any.
  virtual void cancel() = 0;
  virtual int threads() const = 0;
  virtual bool is_multilingual() const = 0;
};

}  // namespace tovira::whisper
