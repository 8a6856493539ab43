#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <span>

namespace tovira::whisper {

// Uniform numbers in [0, 1) for sampling; tests give scripted ones.
using UniformSource = std::function<double()>;

// A seeded Mersenne Twister, so that the same audio gives the same text.
UniformSource seeded_uniform_source(std::uint64_t seed);

// Picks the next token from the processed logits: at temperature 0 the first of the largest, as
// greedy search does; above it a draw from softmax(logits / temperature).
class TokenChooser {
 public:
  TokenChooser(float temperature, UniformSource uniform)
      : temperature_(temperature), uniform_(std::move(uniform)) {}
  [[nodiscard]] int choose(std::span<const float> logits) const;
  [[nodiscard]] float temperature() const { return temperature_; }

 private:
  float temperature_;
  UniformSource uniform_;
};

int argmax(std::span<const float> logits);

}  // namespace tovira::whisper
