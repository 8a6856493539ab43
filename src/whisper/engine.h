#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "whisper/checkpoint/model_config.h"
#include "whisper/decoding/special_tokens.h"
#include "whisper/decoding/window_decoder.h"
#include "whisper/frontend/log_mel.h"
#include "whisper/models/speech_model.h"
#include "whisper/tokenizer/tokenizer.h"
#include "whisper/whisper.h"

// The engine behind WhisperEngine, put together from its parts so that tests can give it a
// scripted model.
namespace tovira::whisper {

inline constexpr int MAX_DEFAULT_THREADS = 4;
// Recordings whose loudest sample stays under this (of full scale, -60 dBFS) hold no speech.
inline constexpr float SILENCE_PEAK = 0.001F;

// The physical cores, at most MAX_DEFAULT_THREADS, where `asked` is 0.
int engine_threads(int asked);

struct EngineParts {
  std::unique_ptr<SpeechModel> model;
  std::unique_ptr<Tokenizer> tokenizer;
  GenerationConfig generation;
  DecodingOptions decoding;
  int threads = 1;
  std::uint64_t seed = 0;  // of the sampling at fallback temperatures
};

class Engine final : public WhisperEngine {
 public:
  // Throws ModelError when the parts do not fit together.
  explicit Engine(EngineParts parts);

  Transcript transcribe(const TranscribeRequest& request) override;
  void cancel() override { cancel_.store(true, std::memory_order_relaxed); }
  [[nodiscard]] int threads() const override { return parts_.threads; }
  [[nodiscard]] bool is_multilingual() const override { return parts_.generation.is_multilingual; }

 private:
  EngineParts parts_;
  SpecialTokens tokens_;
  LogMelFrontEnd frontend_;
  std::atomic<bool> cancel_{false};
  std::mutex running_;  // one transcription at a time: the model holds one sequence
};

// WhisperEngine::load with decoding options of the caller's (the reference comparisons turn the
// fallback off).
LoadResult load_engine(const std::filesystem::path& model_dir, const EngineOptions& options,
                       const DecodingOptions& decoding);

}  // namespace tovira::whisper
