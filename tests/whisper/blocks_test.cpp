// The blocks on random weights: the decoder's cache gives the same result step by step as for
// the whole sequence at once, and the encoder's result does not depend on the block sizes.
#include "whisper/layers/blocks.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tovira::whisper::layers {
namespace {

using ops::MatrixView;

// Eight values per row split over two heads leave 4 per head, so D has to stay a multiple of
// HEADS.
constexpr int D = 8, HEADS = 2, FFN = 16;

// Owns every array it generates and hands out bare pointers into them, so the object has to
// outlive the weight structs built from it. The fixed seed makes a run repeatable, but the values
// depend on the order of the calls.
class RandomWeights {
 public:
  explicit RandomWeights(unsigned seed) : gen_(seed) {}
  const float* values(int n, float scale = 0.3f, float mean = 0.0f) {
    std::normal_distribution<float> dist(mean, scale);
    // Growing the outer vector moves the inner ones, and a moved vector keeps its heap buffer.
    // Pointers returned earlier therefore stay valid while more arrays are added.
    auto& v = store_.emplace_back(n);
    for (auto& x : v) {
      x = dist(gen_);
    }
    return v.data();
  }
  ops::Linear linear(int out, int in, bool bias = true) {
    // Braced initializers are evaluated left to right, so the weights are drawn before the bias. A
    // missing bias is a null pointer and consumes no random numbers.
    return {values(out * in), bias ? values(out) : nullptr, out, in};
  }
  LayerNormWeights norm() { return {values(D, 0.1f, 1.0f), values(D, 0.1f)}; }
  AttentionWeights attention() {
    return {linear(D, D), linear(D, D, false), linear(D, D), linear(D, D), HEADS};
  }
  MlpWeights mlp() { return {linear(FFN, D), linear(D, FFN)}; }

 private:
  std::mt19937 gen_;
  std::vector<std::vector<float>> store_;
};

// Working memory for one forward pass. The block size bounds the rows of scores and hidden:
// Buffers(6, 8, 4) gets 4 x 8 scores and 4 x 16 hidden values. The scratch structs hold views into
// these vectors, so the Buffers must outlive them.
struct Buffers {
  explicit Buffers(int rows, int keys, int block)
      : h(rows * D),
        q(rows * D),
        k(rows * D),
        v(rows * D),
        ctx(rows * D),
        scores(block * keys),
        hidden(block * FFN),
        rows_(rows),
        keys_(keys),
        block_(block) {}
  std::vector<float> h, q, k, v, ctx, scores, hidden;
  int rows_, keys_, block_;
  EncoderScratch encoder() {
    return {MatrixView(h.data(), rows_, D),         MatrixView(q.data(), rows_, D),
            MatrixView(k.data(), rows_, D),         MatrixView(v.data(), rows_, D),
            MatrixView(ctx.data(), rows_, D),       MatrixView(scores.data(), block_, keys_),
            MatrixView(hidden.data(), block_, FFN), {}};
  }
  DecoderScratch decoder() {
    return {MatrixView(h.data(), rows_, D), MatrixView(q.data(), rows_, D),
            MatrixView(ctx.data(), rows_, D), MatrixView(scores.data(), block_, keys_),
            MatrixView(hidden.data(), block_, FFN)};
  }
};

std::vector<float> random_input(int rows, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(rows) * D);
  for (auto& e : x) {
    e = dist(gen);
  }
  return x;
}

TEST(Blocks, EncoderResultDoesNotDependOnTheBlockSizes) {
  RandomWeights rw(11);
  const EncoderBlockWeights w{rw.norm(), rw.attention(), rw.norm(), rw.mlp()};
  // Ten rows in blocks of 3 give 3, 3, 3 and 1, so a partly filled last block is covered too.
  constexpr int T = 10;
  auto whole = random_input(T, 12);
  // The block overwrites its input with its result, so each run needs its own copy.
  auto blocked = whole;
  Buffers a(T, T, T);
  Buffers b(T, T, 3);
  encoder_block_forward(w, MatrixView(whole.data(), T, D), a.encoder());
  encoder_block_forward(w, MatrixView(blocked.data(), T, D), b.encoder());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    ASSERT_NEAR(whole[i], blocked[i], 1e-5) << i;
  }
}

TEST(Blocks, DecoderStepByStepEqualsTheWholeSequence) {
  RandomWeights rw(21);
  const DecoderBlockWeights w{rw.norm(),      rw.attention(), rw.norm(),
                              rw.attention(), rw.norm(),      rw.mlp()};
  constexpr int N = 6;
  constexpr int MAX = 8;
  constexpr int T = 5;
  const auto encoded = random_input(T, 22);
  // The keys and values of the encoded audio are computed once and shared by both runs, so a
  // difference can only come from the self-attention cache or the blocking.
  std::vector<float> cross_k(T * D);
  std::vector<float> cross_v(T * D);
  const CrossKv cross{MatrixView(cross_k.data(), T, D), MatrixView(cross_v.data(), T, D)};
  compute_cross_kv(w.cross_attn, ops::ConstMatrixView(encoded.data(), T, D), cross);

  const auto input = random_input(N, 23);
  std::vector<float> keys_a(MAX * D);
  std::vector<float> values_a(MAX * D);
  std::vector<float> keys_b(MAX * D);
  std::vector<float> values_b(MAX * D);
  auto whole = input;
  Buffers a(N, MAX, 4);  // the self-attention scores in blocks of 4 queries
  decoder_block_forward(w, MatrixView(whole.data(), N, D),
                        {MatrixView(keys_a.data(), MAX, D), MatrixView(values_a.data(), MAX, D)}, 0,
                        cross, a.decoder());

  // Two tokens, then one at a time.
  auto stepped = input;
  Buffers b(N, MAX, 1);
  const LayerCache cache_b{MatrixView(keys_b.data(), MAX, D), MatrixView(values_b.data(), MAX, D)};
  int past = 0;
  // The counts add up to N = 6, and past takes the values 0, 2, 3, 4 and 5, the cache row where
  // each call starts to write.
  for (const int count : {2, 1, 1, 1, 1}) {
    // Results replace the inputs row by row. The rows after this view still hold untouched input
    // for the later steps.
    decoder_block_forward(w, MatrixView(stepped.data() + past * D, count, D), cache_b, past, cross,
                          b.decoder());
    past += count;
  }
  for (std::size_t i = 0; i < whole.size(); ++i) {
    ASSERT_NEAR(whole[i], stepped[i], 1e-5) << i;
  }
  // Only the first 6 of the 8 cache rows have been filled, so the comparison stops at N * D.
  for (int i = 0; i < N * D; ++i) {
    ASSERT_NEAR(keys_a[i], keys_b[i], 1e-5) << i;
  }

  // With 6 rows in use, 3 more would need 9 where the cache holds 8.
  EXPECT_THROW(
      decoder_block_forward(w, MatrixView(stepped.data(), 3, D), cache_b, 6, cross, b.decoder()),
      std::length_error);
}

}  // namespace
}  // namespace tovira::whisper::layers
