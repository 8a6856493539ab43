#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "whisper/checkpoint/model_config.h"
#include "whisper/ops/blas.h"

// The machine's own sgemm on the matrix products one encode() issues for a 30 s window, shape by
// shape, as the yardstick for the encoder's time.
namespace tovira::whisper::bench {

struct GemmShape {
  int m, n, k;
  ops::Transpose trans_b;
  int count;  // how often one encode() issues it
};

// Mirrors WhisperModel's blocking: 256-row blocks for the convolutions' columns, the MLP and
// the attention queries; the cross-attention keys and values of every decoder layer at the end.
inline std::vector<GemmShape> encoder_gemm_shapes(const ModelDimensions& dims) {
  constexpr int BLOCK = 256;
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
  const auto blocked = [&](int rows, int n, int k, ops::Transpose tb, int times) {
    if (rows / BLOCK > 0) shapes.push_back({BLOCK, n, k, tb, times * (rows / BLOCK)});
    if (rows % BLOCK > 0) shapes.push_back({rows % BLOCK, n, k, tb, times});
  };
  blocked(frames, d, dims.num_mel_bins * 3, yes, 1);          // conv1
  blocked(t, d, 3 * d, yes, 1);                               // conv2
  shapes.push_back({t, d, d, yes, 4 * layers});               // q, k, v, out projections
  blocked(t, t, hd, yes, heads * layers);                     // scores = q k^T per head
  blocked(t, hd, t, no, heads * layers);                      // context = p v per head
  blocked(t, dims.encoder_ffn_dim, d, yes, layers);           // fc1
  blocked(t, d, dims.encoder_ffn_dim, yes, layers);           // fc2
  shapes.push_back({t, d, d, yes, 2 * dims.decoder_layers});  // cross-attention keys, values
  return shapes;
}

struct GemmYardstick {
  double seconds = 0;  // the sum over shapes of count x best time
  double flops = 0;
};

// Times each shape (the best of `repeats`) on buffers of its size, the BLAS library running it
// on `threads` threads of its own (the model splits its products over its own threads instead).
inline GemmYardstick measure_gemm(const std::vector<GemmShape>& shapes, int threads,
                                  int repeats = 5) {
  ops::set_blas_threads(threads);
  GemmYardstick total;
  for (const auto& s : shapes) {
    std::vector<float> a(static_cast<std::size_t>(s.m) * s.k, 0.01f);
    std::vector<float> b(static_cast<std::size_t>(s.n) * s.k, 0.02f);
    std::vector<float> c(static_cast<std::size_t>(s.m) * s.n);
    const int ldb = s.trans_b == ops::Transpose::Yes ? s.k : s.n;
    double best = 1e9;
    for (int r = 0; r < repeats; ++r) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < std::min(s.count, 8); ++i) {
        ops::gemm(ops::Transpose::No, s.trans_b, s.m, s.n, s.k, 1.0f, a.data(), s.k, b.data(), ldb,
                  0.0f, c.data(), s.n);
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count() / std::min(s.count, 8));
    }
    total.seconds += best * s.count;
    total.flops += 2.0 * s.m * s.n * s.k * s.count;
  }
  ops::set_blas_threads(1);
  return total;
}

}  // namespace tovira::whisper::bench
