#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <vector>

#include "whisper/checkpoint/model_config.h"
#include "whisper/decoding/quality.h"
#include "whisper/decoding/sequence_decoder.h"
#include "whisper/decoding/special_tokens.h"
#include "whisper/decoding/token_chooser.h"
#include "whisper/models/speech_model.h"
#include "whisper/tokenizer/tokenizer.h"

namespace tovira::whisper {

struct DecodingOptions {
  // Tried in turn until a window's text holds up; the first is greedy.
  std::vector<float> temperatures = {0.0F, 0.2F, 0.4F, 0.6F, 0.8F, 1.0F};
  QualityThresholds thresholds;
  double max_initial_timestamp_s = 1.0;
  // Each window is prompted with the text before it, unless that text came from sampling above
  // this temperature.
  bool condition_on_previous_text = true;
  float prompt_reset_temperature = 0.5F;
};

struct WindowRequest {
  std::span<const int> prompt;        // earlier text; the last max_length / 2 - 1 tokens are used
  std::optional<int> language_token;  // none for English-only checkpoints
  bool timestamps = false;            // long-form windows are decoded with timestamps
};

struct WindowResult {
  SequenceResult sequence;
  double compression_ratio = 0.0;
  bool silent = false;  // nothing was said: the text is to be dropped
};

// Decodes the window the model has encoded with the checkpoint's rules, falling back to higher
// temperatures while the text is repetitive or unsure.
class WindowDecoder {
 public:
  WindowDecoder(SpeechModel& model, const SpecialTokens& tokens, const GenerationConfig& config,
                const Tokenizer& tokenizer, DecodingOptions options, UniformSource uniform,
                const std::atomic<bool>* cancel);

  [[nodiscard]] WindowResult decode(const WindowRequest& request) const;
  // [<|startofprev|> prompt] <|startoftranscript|> [<|lang|> <|transcribe|>] [<|notimestamps|>]
  [[nodiscard]] SequenceRequest sequence_request(const WindowRequest& request) const;
  [[nodiscard]] int max_length() const { return max_length_; }
  [[nodiscard]] const DecodingOptions& options() const { return options_; }

 private:
  SpeechModel& model_;
  const SpecialTokens& tokens_;
  const GenerationConfig& config_;
  const Tokenizer& tokenizer_;
  DecodingOptions options_;
  UniformSource uniform_;
  const std::atomic<bool>* cancel_;
  int max_length_;
  int max_initial_timestamp_index_;
};

}  // namespace tovira::whisper
