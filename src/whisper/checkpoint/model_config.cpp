/*
 * Turns the three JSON files of a checkpoint into plain structs, checking values as they are read.
 * Each reader parses its file once through json_file, fills the fields through small helpers, then
 * checks the rules that tie fields together, such as head counts dividing d_model. The first
 * problem throws ModelError, so a caller never gets a half-filled struct. Defaults come from the
 * struct's own initializers or, for is_multilingual, from the language map. The mel filter bank is
 * brought to one orientation whichever way the file stores it.
 */
#include "whisper/checkpoint/model_config.h"

#include "whisper/checkpoint/json_file.h"

namespace tovira::whisper {

namespace {

using json_file::fail;

// A size of the architecture: a positive integer.
int positive_int(const nlohmann::json& object, const std::string& field,
                 const std::filesystem::path& path) {
  // required_int has already dealt with a missing, non-integer or out-of-range value, so only the
  // sign and zero are left to check.
  const int value = json_file::required_int(object, field, path);
  if (value <= 0) {
    fail(path, field, "must be positive, not " + std::to_string(value));
  }
  return value;
}

// The fallback stands in for a missing or null field only; a zero or negative value that is
// present still throws. The fallback itself is not checked.
int positive_int_or(const nlohmann::json& object, const std::string& field,
                    const std::filesystem::path& path, int fallback) {
  const auto value = json_file::optional_int(object, field, path);
  if (!value) {
    return fallback;
  }
  if (*value <= 0) {
    fail(path, field, "must be positive, not " + std::to_string(*value));
  }
  return *value;
}

// Missing and null both give an empty map, which read_generation_config relies on when it works
// out is_multilingual. Ids are checked as ints but not for sign or against the vocabulary size.
std::map<std::string, int> token_map(const nlohmann::json& object, const std::string& field,
                                     const std::filesystem::path& path) {
  std::map<std::string, int> tokens;
  const auto found = object.find(field);
  if (found == object.end() || found->is_null()) {
    return tokens;
  }
  if (!found->is_object()) {
    fail(path, field, "is not an object");
  }
  for (const auto& [key, value] : found->items()) {
    // The key is joined to the field name for the message, as in "task_to_id.translate". A copy of
    // field is appended to, since field is const.
    tokens.emplace(key,
                   json_file::integer(value, std::string(field).append(".").append(key), path));
  }
  return tokens;
}

// eos_token_id may be one id or a list of them; the first is the one the decoder emits.
int eos_id(const nlohmann::json& object, const std::filesystem::path& path) {
  const auto found = object.find("eos_token_id");
  if (found != object.end() && found->is_array()) {
    // The whole list is validated, not just the id that is used: [50257, "x"] throws, while
    // [50257, 50256] gives 50257.
    const auto ids = json_file::int_list(object, "eos_token_id", path);
    if (ids.empty()) {
      fail(path, "eos_token_id", "is an empty list");
    }
    return ids.front();
  }
  // Covers a single id as well as a missing or null field, both of which throw here.
  return json_file::required_int(object, "eos_token_id", path);
}

}  // namespace

ModelDimensions read_model_dimensions(const std::filesystem::path& config_json) {
  const auto json = json_file::read_object(config_json);
  ModelDimensions dims;
  dims.num_mel_bins = positive_int(json, "num_mel_bins", config_json);
  dims.d_model = positive_int(json, "d_model", config_json);
  dims.encoder_layers = positive_int(json, "encoder_layers", config_json);
  dims.encoder_attention_heads = positive_int(json, "encoder_attention_heads", config_json);
  dims.encoder_ffn_dim = positive_int(json, "encoder_ffn_dim", config_json);
  dims.decoder_layers = positive_int(json, "decoder_layers", config_json);
  dims.decoder_attention_heads = positive_int(json, "decoder_attention_heads", config_json);
  dims.decoder_ffn_dim = positive_int(json, "decoder_ffn_dim", config_json);
  dims.max_source_positions = positive_int(json, "max_source_positions", config_json);
  dims.max_target_positions = positive_int(json, "max_target_positions", config_json);
  dims.vocab_size = positive_int(json, "vocab_size", config_json);
  // Each attention head gets an equal share of d_model: 384 with 6 heads gives 64 per head, while
  // 384 with 5 leaves a remainder and is refused. positive_int has already ruled out zero heads,
  // so the modulo cannot divide by zero.
  if (dims.d_model % dims.encoder_attention_heads != 0) {
    fail(config_json, "encoder_attention_heads", "does not divide d_model");
  }
  if (dims.d_model % dims.decoder_attention_heads != 0) {
    fail(config_json, "decoder_attention_heads", "does not divide d_model");
  }
  return dims;
}

GenerationConfig read_generation_config(const std::filesystem::path& generation_config_json) {
  const auto& path = generation_config_json;
  const auto json = json_file::read_object(path);
  GenerationConfig config;
  config.suppress_tokens = json_file::int_list(json, "suppress_tokens", path);
  config.begin_suppress_tokens = json_file::int_list(json, "begin_suppress_tokens", path);
  config.decoder_start_token_id = json_file::required_int(json, "decoder_start_token_id", path);
  config.eos_token_id = eos_id(json, path);
  config.no_timestamps_token_id = json_file::optional_int(json, "no_timestamps_token_id", path);
  config.prev_sot_token_id = json_file::optional_int(json, "prev_sot_token_id", path);
  config.lang_to_id = token_map(json, "lang_to_id", path);
  config.task_to_id = token_map(json, "task_to_id", path);
  // Unlike the other optional fields, a null here is an error, because only a missing key takes
  // the fallback.
  if (const auto found = json.find("is_multilingual"); found != json.end()) {
    if (!found->is_boolean()) {
      fail(path, "is_multilingual", "is not true or false");
    }
    config.is_multilingual = found->get<bool>();
  } else {
    // Needs lang_to_id, so the token maps must be read before this point.
    config.is_multilingual = !config.lang_to_id.empty();
  }
  // Can only fire when the file itself says true, as the fallback above is false for an empty map.
  // It spares later code a multilingual configuration without languages.
  if (config.is_multilingual && config.lang_to_id.empty()) {
    fail(path, "lang_to_id", "is missing for a multilingual checkpoint");
  }
  // config.max_length still holds the struct's default here, which makes it the fallback.
  config.max_length = positive_int_or(json, "max_length", path, config.max_length);
  return config;
}

PreprocessorConfig read_preprocessor_config(const std::filesystem::path& preprocessor_config_json) {
  const auto& path = preprocessor_config_json;
  const auto json = json_file::read_object(path);
  PreprocessorConfig config;
  config.feature_size = positive_int(json, "feature_size", path);
  config.sampling_rate = positive_int(json, "sampling_rate", path);
  config.n_fft = positive_int(json, "n_fft", path);
  config.hop_length = positive_int(json, "hop_length", path);
  config.chunk_length = positive_int_or(json, "chunk_length", path, config.chunk_length);

  const auto filters = json.find("mel_filters");
  if (filters == json.end() || filters->is_null()) {
    return config;  // the engine computes its own
  }
  // A real transform of n_fft samples has n_fft / 2 + 1 distinct frequency bins: 400 gives 201.
  const auto n_freq = static_cast<std::size_t>(config.n_fft) / 2 + 1;
  const auto n_mels = static_cast<std::size_t>(config.feature_size);
  // The order matters: front() may only be called once the value is known to be a non-empty array.
  if (!filters->is_array() || filters->empty() || !filters->front().is_array()) {
    fail(path, "mel_filters", "is not a matrix");
  }
  // Older files store the bank [mel][frequency], newer ones [frequency][mel].
  const std::size_t rows = filters->size();
  const std::size_t columns = filters->front().size();
  const bool mel_major = rows == n_mels && columns == n_freq;
  if (!mel_major && !(rows == n_freq && columns == n_mels)) {
    fail(path, "mel_filters",
         "is " + std::to_string(rows) + " x " + std::to_string(columns) + ", not " +
             std::to_string(n_freq) + " x " + std::to_string(n_mels) + " (either way round)");
  }
  // Allocated only after the dimensions have matched, so a mismatched file fails before any
  // storage is set aside. The layout is [frequency][mel] from here on.
  config.mel_filters.assign(n_freq, std::vector<float>(n_mels));
  for (std::size_t row = 0; row < rows; ++row) {
    const auto& line = (*filters)[row];
    // Only the first row was measured above, so every row is checked before its columns are
    // indexed.
    if (!line.is_array() || line.size() != columns) {
      fail(path, "mel_filters[" + std::to_string(row) + "]", "is not a row of the matrix");
    }
    for (std::size_t column = 0; column < columns; ++column) {
      if (!line[column].is_number()) {
        fail(path, "mel_filters[" + std::to_string(row) + "][" + std::to_string(column) + "]",
             "is not a number");
      }
      const auto value = line[column].get<float>();
      // Swaps the indices when the file has mels as rows: in an 80 x 201 file, element [3][200]
      // lands in mel_filters[200][3].
      if (mel_major) {
        config.mel_filters[column][row] = value;
      } else {
        config.mel_filters[row][column] = value;
      }
    }
  }
  return config;
}

}  // namespace tovira::whisper
