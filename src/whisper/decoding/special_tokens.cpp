/*
 * Settles the ids that decoding steers by from two sources, and throws at the first conflict or
 * missing essential. The end, start and no-timestamps ids must match the vocabulary; the task and
 * previous-text ids are taken from the config as given, with the vocabulary as fallback. The
 * language ids come last because their range check needs eot and timestamp_begin.
 */
#include "whisper/decoding/special_tokens.h"

#include <string_view>

namespace tovira::whisper {
namespace {

// Never returns, so code after a call can count on the check having passed.
[[noreturn]] void fail(const std::string& what) {
  throw ModelError("generation_config.json and the tokenizer disagree: " + what);
}

int required_token(const Tokenizer& tokenizer, std::string_view name) {
  const auto id = tokenizer.token_id(name);
  if (!id) {
    fail("the vocabulary has no " + std::string(name));
  }
  return *id;
}

// The config's id must be the tokenizer's: a mismatch means files from two checkpoints.
void check_same(const Tokenizer& tokenizer, std::string_view name, int config_id) {
  if (required_token(tokenizer, name) != config_id) {
    fail(std::string(name) + " is " + std::to_string(config_id) + " in the config but " +
         std::to_string(required_token(tokenizer, name)) + " in the vocabulary");
  }
}

// "<|en|>" -> "en"
std::string language_code(const std::string& token) {
  // Requires something between the markers; "<||>" and names without markers come back unchanged.
  if (token.size() > 4 && token.starts_with("<|") && token.ends_with("|>")) {
    return token.substr(2, token.size() - 4);
  }
  return token;
}

}  // namespace

SpecialTokens resolve_special_tokens(const GenerationConfig& config, const Tokenizer& tokenizer) {
  SpecialTokens tokens;
  tokens.eot = config.eos_token_id;
  tokens.sot = config.decoder_start_token_id;
  check_same(tokenizer, "<|endoftext|>", tokens.eot);
  check_same(tokenizer, "<|startoftranscript|>", tokens.sot);

  // The argument of value_or is evaluated either way, so the vocabulary must hold this token even
  // when the config gives its id.
  tokens.no_timestamps =
      config.no_timestamps_token_id.value_or(required_token(tokenizer, "<|notimestamps|>"));
  check_same(tokenizer, "<|notimestamps|>", tokens.no_timestamps);
  tokens.timestamp_begin = required_token(tokenizer, "<|0.00|>");
  // is_text and is_timestamp compare against these two bounds, so the order keeps an id from being
  // both.
  if (tokens.timestamp_begin <= tokens.eot) {
    fail("<|0.00|> comes before <|endoftext|>");
  }

  if (const auto found = config.task_to_id.find("transcribe"); found != config.task_to_id.end()) {
    tokens.transcribe = found->second;
  } else if (const auto id = tokenizer.token_id("<|transcribe|>")) {
    // Only a multilingual checkpoint fails without this token; otherwise the id stays 0.
    tokens.transcribe = *id;
  } else if (config.is_multilingual) {
    fail("no <|transcribe|> task token");
  }

  tokens.prev = config.prev_sot_token_id;
  if (!tokens.prev) {
    tokens.prev = tokenizer.token_id("<|startofprev|>");
  }
  tokens.no_speech = tokenizer.token_id("<|nospeech|>");
  if (!tokens.no_speech) {
    tokens.no_speech = tokenizer.token_id("<|nocaptions|>");
  }

  if (config.is_multilingual) {
    for (const auto& [token, id] : config.lang_to_id) {
      // With eot 100 and timestamp_begin 200, ids 101 to 199 pass.
      if (id <= tokens.eot || id >= tokens.timestamp_begin) {
        fail(token + " (" + std::to_string(id) + ") is not a special token");
      }
      // If two entries reduce to the same code, emplace keeps the first.
      tokens.languages.emplace(language_code(token), id);
    }
  }
  return tokens;
}

}  // namespace tovira::whisper
