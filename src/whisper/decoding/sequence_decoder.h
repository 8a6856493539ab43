#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <vector>

#include "whisper/decoding/logits_processor.h"
#include "whisper/decoding/token_chooser.h"
#include "whisper/models/speech_model.h"

namespace tovira::whisper {

struct SequenceRequest {
  std::vector<int> prefix;  // [<|startofprev|> prompt...] <|startoftranscript|> ...
  int sot_position = 0;     // index of <|startoftranscript|> in prefix
  std::optional<int> no_speech_token;
  int eot = 0;
  int max_length = 448;  // tokens in all, the prefix counted
};

struct SequenceResult {
  std::vector<int> tokens;  // chosen after the prefix, <|endoftext|> left out
  bool reached_eot = false;
  double sum_logprob =
      0.0;  // log-softmax of each chosen token's processed logits, <|endoftext|> in
  double avg_logprob = 0.0;     // sum_logprob / (tokens + 1)
  double no_speech_prob = 0.0;  // softmax of the raw logits at <|startoftranscript|>
  float temperature = 0.0F;
};

// Runs one sequence on the window the model has encoded: feeds the prefix, then one token at a
// time until <|endoftext|> or max_length. Throws Cancelled when `cancel` is set, checked before
// each decoder call.
SequenceResult decode_sequence(SpeechModel& model, const SequenceRequest& request,
                               std::span<LogitsProcessor* const> processors,
                               const TokenChooser& chooser, const std::atomic<bool>* cancel);

inline void throw_if_set(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    throw Cancelled();
  }
}

}  // namespace tovira::whisper
