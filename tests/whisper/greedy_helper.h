#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "wav_reader.h"
#include "whisper/models/speech_model.h"

// The smallest greedy decoding the reference applied (the checkpoint's suppress_tokens at every
// step, begin_suppress_tokens at the first generated one), for the exactness test and the
// benchmark; the product decodes through src/whisper/decoding.
namespace tovira::whisper::testing {

struct SuppressRules {
  std::vector<int> always;    // generation_config.json suppress_tokens
  std::vector<int> at_first;  // begin_suppress_tokens, at the first generated step only
};

struct GreedyStep {
  int token = 0;      // the token chosen (after suppression)
  float best = 0.0f;  // the two best logits after suppression, as the reference reports them
  float second = 0.0f;
  int second_token = 0;
};

struct GreedyResult {
  std::vector<int> tokens;  // generated, without the prompt, ending with eos where it came
  std::vector<GreedyStep> steps;
};

// The two best of `logits` after the rules of this step: suppressed entries count as -inf.
inline GreedyStep best_two(std::span<const float> logits, const SuppressRules& rules, bool first,
                           std::vector<float>& scratch) {
  scratch.assign(logits.begin(), logits.end());
  constexpr float HIDDEN = -std::numeric_limits<float>::infinity();
  for (const int id : rules.always) {
    scratch[id] = HIDDEN;
  }
  if (first) {
    for (const int id : rules.at_first) {
      scratch[id] = HIDDEN;
    }
  }
  GreedyStep step;
  step.best = step.second = HIDDEN;
  for (int i = 0; i < static_cast<int>(scratch.size()); ++i) {
    if (scratch[i] > step.best) {
      step.second = step.best;
      step.second_token = step.token;
      step.best = scratch[i];
      step.token = i;
    } else if (scratch[i] > step.second) {
      step.second = scratch[i];
      step.second_token = i;
    }
  }
  return step;
}

// Feeds the prompt as one batch, then the argmax token by token until eos or `max_total` tokens
// in all (prompt included), as generate's max_length counts them. `forced`, when given, is fed
// in place of the argmax at each step (teacher forcing: the reference's own tokens), so that the
// logits of every step can be compared even after a tie went the other way.
inline GreedyResult greedy_decode(SpeechModel& model, std::span<const int> prompt,
                                  const SuppressRules& rules, int eos, int max_total,
                                  std::span<const int> forced = {}) {
  GreedyResult result;
  std::vector<float> scratch;
  model.reset_sequence();
  auto logits = model.decode(prompt);
  const int vocab = model.dims().vocab_size;
  int length = static_cast<int>(prompt.size());
  while (length < max_total) {
    const auto last = logits.subspan(logits.size() - vocab, vocab);
    const GreedyStep step = best_two(last, rules, result.steps.empty(), scratch);
    result.steps.push_back(step);
    const std::size_t index = result.tokens.size();
    const int next = index < forced.size() ? forced[index] : step.token;
    result.tokens.push_back(next);
    ++length;
    if (next == eos || (!forced.empty() && index + 1 >= forced.size())) {
      break;
    }
    logits = model.decode(std::span(&next, 1));
  }
  return result;
}

// A 16 kHz mono 16-bit WAV file's samples in [-1, 1].
inline std::vector<float> read_wav_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const WavBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto wav = tovira::testing::parse_wav(bytes);
  if (!wav.canonical || wav.sample_rate != 16000 || wav.channels != 1 || wav.bits != 16) {
    throw std::runtime_error(path.string() + ": not a 16 kHz mono 16-bit WAV file");
  }
  std::vector<float> samples(wav.samples.size());
  std::transform(wav.samples.begin(), wav.samples.end(), samples.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  return samples;
}

}  // namespace tovira::whisper::testing
