/*
 * Feeds the model a prefix, then each chosen token by itself, relying on the model to remember
 * what came before; that is why the sequence is reset first. One buffer holds the current row of
 * logits: the processors edit it, the chooser reads it, and the next decoder call refills it.
 */
#include "whisper/decoding/sequence_decoder.h"

#include <stdexcept>
#include <string>

#include "whisper/decoding/softmax.h"

namespace tovira::whisper {
namespace {

// Returns a view, not a copy: with a vocab of 5, index 2 covers values 10 to 14 and needs at least
// 15 in all.
std::span<const float> row(std::span<const float> logits, std::size_t index, int vocab) {
  const auto width = static_cast<std::size_t>(vocab);
  if (logits.size() < (index + 1) * width) {
    throw std::runtime_error("the model returned " + std::to_string(logits.size()) +
                             " logits, fewer than the tokens fed need");
  }
  return logits.subspan(index * width, width);
}

}  // namespace

SequenceResult decode_sequence(SpeechModel& model, const SequenceRequest& request,
                               std::span<LogitsProcessor* const> processors,
                               const TokenChooser& chooser, const std::atomic<bool>* cancel) {
  const int vocab = model.dims().vocab_size;
  const auto prefix_length = static_cast<int>(request.prefix.size());
  if (prefix_length == 0 || request.sot_position < 0 || request.sot_position >= prefix_length) {
    throw std::invalid_argument("a decoding prefix must hold <|startoftranscript|>");
  }
  SequenceResult result;
  result.temperature = chooser.temperature();

  throw_if_set(cancel);
  model.reset_sequence();
  const auto prefix_logits = model.decode(request.prefix);
  if (request.no_speech_token) {
    // Read from the model's own row, before any processor has banned a token.
    result.no_speech_prob =
        softmax_at(row(prefix_logits, static_cast<std::size_t>(request.sot_position), vocab),
                   *request.no_speech_token);
  }
  const auto last = row(prefix_logits, static_cast<std::size_t>(prefix_length - 1), vocab);
  std::vector<float> logits(last.begin(), last.end());

  while (prefix_length + static_cast<int>(result.tokens.size()) < request.max_length) {
    const auto step = static_cast<int>(result.tokens.size());
    for (LogitsProcessor* processor : processors) {
      processor->process(logits, result.tokens, step);
    }
    const int token = chooser.choose(logits);
    // Scored without dividing by the temperature, so attempts at different temperatures can be
    // held to the same threshold.
    result.sum_logprob += log_softmax_at(logits, token);
    if (token == request.eot) {
      result.reached_eot = true;
      break;
    }
    result.tokens.push_back(token);
    // Stops before a decoder call whose logits would go unused.
    if (prefix_length + static_cast<int>(result.tokens.size()) >= request.max_length) {
      break;
    }
    throw_if_set(cancel);
    const int fed[] = {token};
    const auto next = row(model.decode(fed), 0, vocab);
    logits.assign(next.begin(), next.end());
  }
  // The extra one stands for <|endoftext|>, and is added even when the length limit ended the
  // loop, so the divisor is never zero: three tokens with a sum of -2 average -0.5.
  result.avg_logprob = result.sum_logprob / static_cast<double>(result.tokens.size() + 1);
  return result;
}

}  // namespace tovira::whisper
