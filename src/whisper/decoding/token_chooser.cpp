/*
 * Turns a row of logits into one token id, either the largest entry or a weighted random draw that
 * uses one uniform number.
 */
#include "whisper/decoding/token_chooser.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace tovira::whisper {

// Copies of the returned function share one engine, so choosers built from the same source
// continue its sequence instead of repeating it.
UniformSource seeded_uniform_source(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

int argmax(std::span<const float> logits) {
  return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

int TokenChooser::choose(std::span<const float> logits) const {
  const int best = argmax(logits);
  if (temperature_ <= 0.0F || !uniform_) {
    return best;
  }
  // Inverse CDF over exp((logit - best) / T); suppressed tokens (-inf) have no mass.
  const double top = logits[best];
  std::vector<double> cumulative(logits.size());
  double total = 0.0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // At T 0.5, logits {2, 1} weigh 1 and 0.135; a uniform 0.9 gives target 1.02, which picks
    // index 1.
    total += std::exp((static_cast<double>(logits[i]) - top) / temperature_);
    cumulative[i] = total;
  }
  const double target = uniform_() * total;
  // The first sum strictly above the target, so an entry without mass is not picked, even at
  // target 0.
  const auto found = std::upper_bound(cumulative.begin(), cumulative.end(), target);
  if (found == cumulative.end()) {
    return best;
  }
  return static_cast<int>(found - cumulative.begin());
}

}  // namespace tovira::whisper
