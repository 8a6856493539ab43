/*
 * Computes softmax values in log space: each one is a logit minus log_sum_exp of its whole row,
 * and softmax_at takes the exponential of that.
 */
#include "whisper/decoding/softmax.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovira::whisper {

float log_sum_exp(std::span<const float> values) {
  if (values.empty()) {
    return -std::numeric_limits<float>::infinity();
  }
  const float top = *std::max_element(values.begin(), values.end());
  // A row with everything banned ends here; going on would subtract infinity from itself and give
  // NaN.
  if (std::isinf(top)) {
    return top;
  }
  // Shifting by the largest value avoids overflow: for {1000, 1000} each term is 1, and the result
  // is 1000 + ln 2, about 1000.69.
  double sum = 0.0;
  for (const float v : values) {
    sum += std::exp(static_cast<double>(v - top));
  }
  return top + static_cast<float>(std::log(sum));
}

std::vector<float> log_softmax(std::span<const float> logits) {
  const float total = log_sum_exp(logits);
  std::vector<float> out(logits.size(), -std::numeric_limits<float>::infinity());
  if (std::isinf(total)) {
    return out;  // nothing left to choose
  }
  std::transform(logits.begin(), logits.end(), out.begin(), [total](float v) { return v - total; });
  return out;
}

float log_softmax_at(std::span<const float> logits, int index) {
  return logits[index] - log_sum_exp(logits);
}

float softmax_at(std::span<const float> logits, int index) {
  return std::exp(log_softmax_at(logits, index));
}

}  // namespace tovira::whisper
