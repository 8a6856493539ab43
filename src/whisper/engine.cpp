#include "whisper/engine.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "common/text.h"
#include "whisper/decoding/transcriber.h"
#include "whisper/models/whisper_model.h"
#include "whisper/ops/parallel.h"

namespace tovira::whisper {
namespace {

// What a checkpoint folder must hold before anything is read (the tokenizer names its own).
constexpr const char* REQUIRED_FILES[] = {"config.json", "generation_config.json",
                                          "preprocessor_config.json", "model.safetensors"};

// The front end here computes Whisper's log-mel; a checkpoint trained on other features would
// load and then hear nothing.
void check_front_end(const PreprocessorConfig& pre, const ModelDimensions& dims,
                     const std::filesystem::path& dir) {
  const auto file = (dir / "preprocessor_config.json").string();
  if (pre.feature_size != dims.num_mel_bins) {
    throw ModelError(file + ": feature_size " + std::to_string(pre.feature_size) +
                     " does not match num_mel_bins " + std::to_string(dims.num_mel_bins) +
                     " in config.json");
  }
  if (pre.sampling_rate != SAMPLE_RATE_HZ || pre.n_fft != N_FFT || pre.hop_length != HOP_LENGTH ||
      pre.chunk_length != CHUNK_SECONDS) {
    throw ModelError(file + ": the front end is not 16 kHz, n_fft 400, hop 160, 30 s windows");
  }
}

// As the reference gives prompt text: stripped, after one space.
std::vector<int> prompt_tokens(const Tokenizer& tokenizer, const std::string& prompt) {
  const auto stripped = text::trim(prompt);
  if (stripped.empty()) {
    return {};
  }
  return tokenizer.encode(" " + stripped);
}

}  // namespace

int engine_threads(int asked) {
  return asked > 0 ? asked : std::min(physical_cores(), MAX_DEFAULT_THREADS);
}

Engine::Engine(EngineParts parts)
    : parts_(std::move(parts)),
      tokens_(resolve_special_tokens(parts_.generation, *parts_.tokenizer)),
      frontend_(parts_.model->dims().num_mel_bins) {
  if (parts_.tokenizer->vocab_size() > parts_.model->dims().vocab_size) {
    throw ModelError("the vocabulary has " + std::to_string(parts_.tokenizer->vocab_size()) +
                     " tokens, more than the model's " +
                     std::to_string(parts_.model->dims().vocab_size) + " outputs");
  }
  parts_.model->set_cancel_flag(&cancel_);
  // Process-wide: the model's products and the front end's run on these threads.
  ops::set_thread_count(parts_.threads);
}

Transcript Engine::transcribe(const TranscribeRequest& request) {
  const std::lock_guard lock(running_);
  cancel_.store(false, std::memory_order_relaxed);
  Transcript transcript;
  // Nothing louder than -60 dBFS is no speech: on digital silence the model is sure of a word it
  // invents (" you"), sure enough that the no-speech rule alone keeps it.
  const auto loudest =
      std::max_element(request.samples.begin(), request.samples.end(),
                       [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  if (loudest == request.samples.end() || std::fabs(*loudest) < SILENCE_PEAK) {
    transcript.no_speech = true;
    return transcript;
  }

  // Up to 30 s: one window, the samples padded with silence first. Longer: the log-mel of the
  // whole recording (its floor set by the loudest frame of all), cut into windows after.
  // (A few samples past 30 s that make no log-mel frame of their own are cut.)
  const auto count = request.samples.size();
  const bool long_form = count / HOP_LENGTH > static_cast<std::size_t>(N_FRAMES_PER_CHUNK);
  std::vector<float> mel;
  if (long_form) {
    mel = frontend_.compute(request.samples);
  } else {
    std::vector<float> padded(N_SAMPLES_PER_CHUNK, 0.0F);
    std::copy_n(request.samples.begin(), std::min(count, padded.size()), padded.begin());
    mel = frontend_.compute(padded);
  }
  throw_if_set(&cancel_);
  const int n_mels = parts_.model->dims().num_mel_bins;
  const int frames = static_cast<int>(mel.size() / static_cast<std::size_t>(n_mels));
  const int content = std::min(frames, static_cast<int>(count / HOP_LENGTH));

  Transcriber transcriber(*parts_.model, tokens_, parts_.generation, *parts_.tokenizer,
                          parts_.decoding, seeded_uniform_source(parts_.seed), &cancel_);
  const auto result =
      transcriber.run({mel, frames, content}, {text::to_lower(text::trim(request.language)),
                                               prompt_tokens(*parts_.tokenizer, request.prompt)});
  transcript.language = result.language;
  transcript.no_speech = result.no_speech;
  transcript.tokens = result.tokens;
  if (!result.no_speech) {
    transcript.text = text::trim(parts_.tokenizer->decode(result.tokens));
  }
  return transcript;
}

LoadResult load_engine(const std::filesystem::path& model_dir, const EngineOptions& options,
                       const DecodingOptions& decoding) {
  LoadResult result;
  try {
    std::error_code error;
    if (!std::filesystem::is_directory(model_dir, error)) {
      result.error = "no model folder at " + model_dir.string();
      return result;
    }
    for (const char* name : REQUIRED_FILES) {
      if (!std::filesystem::is_regular_file(model_dir / name, error)) {
        result.error = (model_dir / name).string() + " is missing";
        return result;
      }
    }
    const auto dims = read_model_dimensions(model_dir / "config.json");
    EngineParts parts;
    parts.generation = read_generation_config(model_dir / "generation_config.json");
    check_front_end(read_preprocessor_config(model_dir / "preprocessor_config.json"), dims,
                    model_dir);
    parts.tokenizer = Tokenizer::load(model_dir);
    parts.threads = engine_threads(options.threads);
    parts.model = WhisperModel::load(model_dir);
    parts.decoding = decoding;
    result.engine = std::make_unique<Engine>(std::move(parts));
  } catch (const std::exception& e) {
    result.engine.reset();
    result.error = e.what();
  } catch (...) {
    result.engine.reset();
    result.error = "the model in " + model_dir.string() + " could not be loaded";
  }
  return result;
}

LoadResult WhisperEngine::load(const std::filesystem::path& model_dir,
                               const EngineOptions& options) {
  return load_engine(model_dir, options, {});
}

}  // namespace tovira::whisper
