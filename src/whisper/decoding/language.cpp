/*
 * Picks the spoken language by feeding the model a single start token and comparing the logits of
 * the language tokens alone. The sequence is reset first, and cancellation is checked once, before
 * the decoder step.
 */
#include "whisper/decoding/language.h"

#include <limits>
#include <stdexcept>

#include "whisper/decoding/sequence_decoder.h"

namespace tovira::whisper {

DetectedLanguage detect_language(SpeechModel& model, const SpecialTokens& tokens,
                                 const std::atomic<bool>* cancel) {
  if (tokens.languages.empty()) {
    throw std::logic_error("language detection needs a multilingual checkpoint");
  }
  throw_if_set(cancel);
  model.reset_sequence();
  const int fed[] = {tokens.sot};
  const auto logits = model.decode(fed);
  DetectedLanguage best;
  float best_logit = -std::numeric_limits<float>::infinity();
  for (const auto& [code, id] : tokens.languages) {
    // A negative id turns into a huge size_t, so this skips it too.
    if (static_cast<std::size_t>(id) >= logits.size()) {
      continue;
    }
    // Ties go to the lower id, as an argmax over the vocabulary would.
    if (logits[id] > best_logit || (logits[id] == best_logit && id < best.token)) {
      best_logit = logits[id];
      best = {code, id};
    }
  }
  // Still empty when every candidate was skipped, NaN or minus infinity.
  if (best.code.empty()) {
    throw std::runtime_error("no language token has a finite logit");
  }
  return best;
}

}  // namespace tovira::whisper
