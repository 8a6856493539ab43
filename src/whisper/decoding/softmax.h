#pragma once

#include <span>
#include <vector>

// Numerically stable softmax helpers over one row of logits; -inf entries count as zero mass.
namespace tovira::whisper {

float log_sum_exp(std::span<const float> values);
std::vector<float> log_softmax(std::span<const float> logits);
// log-softmax of the entry at `index` alone.
float log_softmax_at(std::span<const float> logits, int index);
float softmax_at(std::span<const float> logits, int index);

}  // namespace tovira::whisper
