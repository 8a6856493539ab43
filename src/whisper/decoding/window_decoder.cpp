/*
 * Builds the token prefix for one encoded window and decodes it at one temperature after another
 * until the quality checks accept the text. The attempts share the prefix and the processors,
 * which keep no state between steps; only the chooser differs. If no attempt passes, the last one
 * stands.
 */
#include "whisper/decoding/window_decoder.h"

#include <algorithm>
#include <cmath>

#include "whisper/frontend/log_mel.h"

namespace tovira::whisper {

WindowDecoder::WindowDecoder(SpeechModel& model, const SpecialTokens& tokens,
                             const GenerationConfig& config, const Tokenizer& tokenizer,
                             DecodingOptions options, UniformSource uniform,
                             const std::atomic<bool>* cancel)
    : model_(model),
      tokens_(tokens),
      config_(config),
      tokenizer_(tokenizer),
      options_(std::move(options)),
      uniform_(std::move(uniform)),
      cancel_(cancel),
      max_length_(std::min(config.max_length, model.dims().max_target_positions)) {
  // decode needs at least one attempt, or it would return an empty result.
  if (options_.temperatures.empty()) {
    options_.temperatures = {0.0F};
  }
  // Encoder positions span the 30 s window: 20 ms each for the published checkpoints.
  const double precision =
      static_cast<double>(CHUNK_SECONDS) / std::max(1, model.dims().max_source_positions);
  // With 1500 positions over 30 s the precision is 0.02 s, so a limit of 1.0 s becomes index 50.
  max_initial_timestamp_index_ =
      static_cast<int>(std::lround(options_.max_initial_timestamp_s / precision));
}

SequenceRequest WindowDecoder::sequence_request(const WindowRequest& request) const {
  SequenceRequest sequence;
  if (tokens_.prev && !request.prompt.empty()) {
    // Keeps the end of the prompt, the text nearest to this window. With max_length_ 448 that is
    // at most 223 tokens, 224 with the marker, which leaves half the length for the rest.
    const auto keep =
        std::min(request.prompt.size(), static_cast<std::size_t>(max_length_ / 2 - 1));
    sequence.prefix.push_back(*tokens_.prev);
    sequence.prefix.insert(sequence.prefix.end(), request.prompt.end() - static_cast<long>(keep),
                           request.prompt.end());
  }
  // Taken before the push, so it is the index of the start token: 0 without a prompt, 4 after the
  // marker and three prompt tokens. The no-speech probability is read at this position.
  sequence.sot_position = static_cast<int>(sequence.prefix.size());
  sequence.prefix.push_back(tokens_.sot);
  if (request.language_token) {
    sequence.prefix.push_back(*request.language_token);
    sequence.prefix.push_back(tokens_.transcribe);
  }
  if (!request.timestamps) {
    sequence.prefix.push_back(tokens_.no_timestamps);
  }
  sequence.no_speech_token = tokens_.no_speech;
  sequence.eot = tokens_.eot;
  sequence.max_length = max_length_;
  return sequence;
}

WindowResult WindowDecoder::decode(const WindowRequest& request) const {
  const auto sequence = sequence_request(request);
  SuppressTokens suppress(config_.suppress_tokens);
  SuppressAtBegin suppress_at_begin(config_.begin_suppress_tokens);
  TimestampRules timestamp_rules(
      {tokens_.eot, tokens_.no_timestamps, tokens_.timestamp_begin, max_initial_timestamp_index_});
  // These point to locals, which is enough because they are used only within this call.
  std::vector<LogitsProcessor*> processors = {&suppress, &suppress_at_begin};
  if (request.timestamps) {
    processors.push_back(&timestamp_rules);
  }

  WindowResult result;
  for (const float temperature : options_.temperatures) {
    // The chooser gets a copy of uniform_; with the seeded source, a retry draws new numbers
    // because the engine is shared.
    const TokenChooser chooser(temperature, uniform_);
    result.sequence = decode_sequence(model_, sequence, processors, chooser, cancel_);
    result.compression_ratio = compression_ratio(tokenizer_.decode(result.sequence.tokens));
    // Also false for a silent window, so silence ends the attempts early.
    if (!needs_fallback(result.compression_ratio, result.sequence.no_speech_prob,
                        result.sequence.avg_logprob, options_.thresholds)) {
      break;
    }
  }
  // Judges the attempt the loop stopped at, the same one that is returned.
  result.silent =
      is_silent(result.sequence.no_speech_prob, result.sequence.avg_logprob, options_.thresholds);
  return result;
}

}  // namespace tovira::whisper
