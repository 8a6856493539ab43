/*
 * Bans tokens by writing minus infinity into one step's logits, in place, so that they carry no
 * probability when a token is chosen. Two processors apply fixed id lists; the timestamp rules
 * work out their bans from the tokens generated so far. Each processor sees what the ones before
 * it left, so the closing comparison of timestamps with text weighs only tokens that are still
 * allowed.
 */
#include "whisper/decoding/logits_processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "whisper/decoding/softmax.h"

namespace tovira::whisper {
namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// Ids outside the row are skipped, so a list may hold negative entries.
void suppress(std::span<float> logits, const std::vector<int>& ids) {
  for (const int id : ids) {
    if (id >= 0 && static_cast<std::size_t>(id) < logits.size()) {
      logits[id] = NEG_INF;
    }
  }
}

// Bans the half-open range [begin, end); clamping turns a range that lies past the row or runs
// backwards into an empty one.
void suppress_range(std::span<float> logits, int begin, int end) {
  begin = std::clamp(begin, 0, static_cast<int>(logits.size()));
  end = std::clamp(end, begin, static_cast<int>(logits.size()));
  std::fill(logits.begin() + begin, logits.begin() + end, NEG_INF);
}

}  // namespace

void SuppressTokens::process(std::span<float> logits, std::span<const int> /*generated*/,
                             int /*step*/) {
  suppress(logits, ids_);
}

void SuppressAtBegin::process(std::span<float> logits, std::span<const int> /*generated*/,
                              int step) {
  if (step == 0) {
    suppress(logits, ids_);
  }
}

void TimestampRules::process(std::span<float> logits, std::span<const int> generated, int step) {
  const int begin = tokens_.timestamp_begin;
  const int vocab = static_cast<int>(logits.size());
  logits[tokens_.no_timestamps] = NEG_INF;

  const auto count = generated.size();
  const bool last_was_timestamp = count >= 1 && generated[count - 1] >= begin;
  // With fewer than two tokens the missing one counts as a timestamp, so text must follow the
  // opening timestamp.
  const bool penultimate_was_timestamp = count < 2 || generated[count - 2] >= begin;
  if (last_was_timestamp) {
    if (penultimate_was_timestamp) {
      suppress_range(logits, begin, vocab);  // a pair is complete: text follows
    } else {
      suppress_range(logits, 0, tokens_.eot);  // a segment's end: the next start or the end
    }
  }

  const auto last_timestamp =
      std::find_if(generated.rbegin(), generated.rend(), [begin](int id) { return id >= begin; });
  if (last_timestamp != generated.rend()) {
    // Never back in time; a segment that has begun must also last.
    const bool closing_pair = last_was_timestamp && !penultimate_was_timestamp;
    // With begin 1000 and a last timestamp of 1010, a segment that just closed bans 1000 to 1009,
    // so the next may start at 1010; otherwise 1010 is banned too.
    suppress_range(logits, begin, *last_timestamp + (closing_pair ? 0 : 1));
  }

  if (step == 0) {
    suppress_range(logits, 0, begin);
    suppress_range(logits, begin + tokens_.max_initial_index + 1, vocab);
  }

  // Computed after the bans above, since they change both sides of the comparison.
  const auto logprobs = log_softmax(logits);
  const auto text_end = logprobs.begin() + begin;
  const float best_text = *std::max_element(logprobs.begin(), text_end);
  const float timestamps = log_sum_exp(std::span<const float>(text_end, logprobs.end()));
  if (!std::isnan(timestamps) && timestamps > best_text) {
    suppress_range(logits, 0, begin);
  }
}

}  // namespace tovira::whisper
