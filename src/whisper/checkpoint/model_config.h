#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "whisper/checkpoint/model_error.h"

namespace tovira::whisper {

// config.json: the architecture's sizes.
struct ModelDimensions {
  int num_mel_bins = 80;
  int d_model = 0;
  int encoder_layers = 0;
  int encoder_attention_heads = 0;
  int encoder_ffn_dim = 0;
  int decoder_layers = 0;
  int decoder_attention_heads = 0;
  int decoder_ffn_dim = 0;
  int max_source_positions = 1500;
  int max_target_positions = 448;
  int vocab_size = 0;
};

// generation_config.json: the decoding rules the checkpoint ships with.
struct GenerationConfig {
  std::vector<int> suppress_tokens;
  std::vector<int> begin_suppress_tokens;
  int decoder_start_token_id = 0;  // <|startoftranscript|>
  int eos_token_id = 0;            // <|endoftext|>
  std::optional<int> no_timestamps_token_id;
  std::optional<int> prev_sot_token_id;   // <|startofprev|>
  std::map<std::string, int> lang_to_id;  // "<|en|>" -> id; empty for English-only checkpoints
  std::map<std::string, int> task_to_id;  // "transcribe", "translate"
  bool is_multilingual = false;
  int max_length = 448;
};

// preprocessor_config.json: the front end's parameters, and its mel filter bank.
struct PreprocessorConfig {
  int feature_size = 80;
  int sampling_rate = 16000;
  int n_fft = 400;
  int hop_length = 160;
  int chunk_length = 30;
  // [n_fft / 2 + 1][feature_size], whichever way round the file stores it; empty when absent.
  std::vector<std::vector<float>> mel_filters;
};

// Each throws ModelError naming the file and the field that is missing or of the wrong type.
// Optional in generation_config.json: the suppress lists (empty), no_timestamps_token_id,
// prev_sot_token_id, lang_to_id and task_to_id (empty), is_multilingual (whether lang_to_id has
// entries), max_length (448).
ModelDimensions read_model_dimensions(const std::filesystem::path& config_json);
GenerationConfig read_generation_config(const std::filesystem::path& generation_config_json);
PreprocessorConfig read_preprocessor_config(const std::filesystem::path& preprocessor_config_json);

}  // namespace tovira::whisper
