#pragma once

#include <map>
#include <optional>
#include <string>

#include "whisper/checkpoint/model_config.h"
#include "whisper/tokenizer/tokenizer.h"

namespace tovira::whisper {

// The ids decoding steers by, taken from the checkpoint's generation config and tokenizer.
struct SpecialTokens {
  int eot = 0;                   // <|endoftext|>
  int sot = 0;                   // <|startoftranscript|>
  int transcribe = 0;            // <|transcribe|>; unused by English-only checkpoints
  int no_timestamps = 0;         // <|notimestamps|>
  int timestamp_begin = 0;       // <|0.00|>; every id from here up is a timestamp, 20 ms apart
  std::optional<int> prev;       // <|startofprev|>: without it no prompt can be given
  std::optional<int> no_speech;  // <|nospeech|> or, in older vocabularies, <|nocaptions|>
  std::map<std::string, int> languages;  // "en" -> id of <|en|>; empty for English-only checkpoints

  [[nodiscard]] bool is_timestamp(int id) const { return id >= timestamp_begin; }
  [[nodiscard]] bool is_text(int id) const { return id < eot; }
};

// Throws ModelError when the generation config and the vocabulary disagree or lack a token that
// decoding cannot do without.
SpecialTokens resolve_special_tokens(const GenerationConfig& config, const Tokenizer& tokenizer);

}  // namespace tovira::whisper
