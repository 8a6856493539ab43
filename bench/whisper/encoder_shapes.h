#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "whisper/checkpoint/model_config.h"
#include "whisper/models/whisper_model.h"
#include "whisper/ops/blas.h"

// The machine's own sgemm on the matrix products one encode() issues for a 30 s window, shape by
// shape, as the yardstick for the encoder's time.
namespace tovira::whisper::bench {

struct GemmShape {
  int m, n, k;
  ops::Transpose trans_b;
  int count;  // how often one encode() issues it
};

// Mirrors WhisperModel's blocking (its row blocks for the convolutions' columns and the MLP, its
// query blocks for attention) and ends with the cross-attention keys and values of every decoder
// layer, which encode() makes too.
inline std::vector<GemmShape> encoder_gemm_shapes(const ModelDimensions& dims) {
  constexpr int BLOCK = WhisperModel::ENCODER_ROW_BLOCK;
  constexpr int QUERIES = WhisperModel::ATTENTION_QUERY_BLOCK;
  const int t = dims.max_source_positions;
  const int frames = 2 * t;
  const int d = dims.d_model;
  const int heads = dims.encoder_attention_heads;
  const int hd = d / heads;
  const int layers = dims.encoder_layers;
  const auto yes = ops::Transpose::Yes;
  const auto no = ops::Transpose::No;
  std::vector<GemmShape> shapes;
  // A product over `rows` rows issued in blocks: the full blocks and the remainder.
  const auto blocked_by = [&](int block, int rows, int n, int k, ops::Transpose tb, int times) {
    if (rows / block > 0) {
      shapes.push_back({block, n, k, tb, times * (rows / block)});
    }
    if (rows % block > 0) {
      shapes.push_back({rows % block, n, k, tb, times});
    }
  };
  const auto blocked = [&](int rows, int n, int k, ops::Transpose tb, int times) {
    blocked_by(BLOCK, rows, n, k, tb, times);
  };
  blocked(frames, d, dims.num_mel_bins * 3, yes, 1);          // conv1
  blocked(t, d, 3 * d, yes, 1);                               // conv2
  shapes.push_back({t, d, d, yes, 4 * layers});               // q, k, v, out projections
  blocked_by(QUERIES, t, t, hd, yes, heads * layers);         // scores = q k^T per head
  blocked_by(QUERIES, t, hd, t, no, heads * layers);          // context = p v per head
  blocked(t, dims.encoder_ffn_dim, d, yes, layers);           // fc1
  blocked(t, d, dims.encoder_ffn_dim, yes, layers);           // fc2
  shapes.push_back({t, d, d, yes, 2 * dims.decoder_layers});  // cross-attention keys, values
  return shapes;
}

// The best time of each shape over rounds of measurement, the BLAS library running it on
// `threads` threads of its own (the model splits its products over its own threads instead).
// Rounds taken between the encoder's own runs see the same disturbance from the rest of the
// machine.
class GemmYardstick {
 public:
  GemmYardstick(std::vector<GemmShape> shapes, int threads)
      : shapes_(std::move(shapes)), best_(shapes_.size(), 1e9), threads_(threads) {}

  void measure_round() {
    ops::set_blas_threads(threads_);
    for (std::size_t i = 0; i < shapes_.size(); ++i) {
      const auto& s = shapes_[i];
      std::vector<float> a(static_cast<std::size_t>(s.m) * s.k, 0.01f);
      std::vector<float> b(static_cast<std::size_t>(s.n) * s.k, 0.02f);
      std::vector<float> c(static_cast<std::size_t>(s.m) * s.n);
      const int ldb = s.trans_b == ops::Transpose::Yes ? s.k : s.n;
      const int calls = std::min(s.count, 8);
      const auto start = std::chrono::steady_clock::now();
      for (int r = 0; r < calls; ++r) {
        ops::gemm(ops::Transpose::No, s.trans_b, s.m, s.n, s.k, 1.0f, a.data(), s.k, b.data(), ldb,
                  0.0f, c.data(), s.n);
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best_[i] = std::min(best_[i], took.count() / calls);
    }
    ops::set_blas_threads(1);
  }

  // The sum over shapes of count x best time: one encode()'s products at the library's rate.
  [[nodiscard]] double seconds() const {
    double total = 0;
    for (std::size_t i = 0; i < shapes_.size(); ++i)
      total += best_[i] * shapes_[i].count;
    return total;
  }
  [[nodiscard]] double flops() const {
    double total = 0;
    for (const auto& s : shapes_)
      total += 2.0 * s.m * s.n * s.k * s.count;
    return total;
  }

 private:
  std::vector<GemmShape> shapes_;
  std::vector<double> best_;
  int threads_;
};

}  // namespace tovira::whisper::bench
