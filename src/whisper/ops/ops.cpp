#include "whisper/ops/ops.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "whisper/ops/blas.h"
#include "whisper/ops/parallel.h"
#include "whisper/ops/vector_math.h"

namespace tovira::whisper::ops {

namespace {

// Below these sizes a part is not worth waking a thread for (a few microseconds of work).
constexpr int SOFTMAX_MIN_ROWS = 16;
constexpr int GELU_MIN_PART = 16384;

void require(bool condition, const char* what) {
  if (!condition) throw std::invalid_argument(what);
}

}  // namespace

void linear(ConstMatrixView x, const Linear& layer, MatrixView y) {
  require(x.cols == layer.in && y.cols == layer.out && x.rows == y.rows, "linear: shapes differ");
  if (x.rows == 1) {
    if (layer.bias != nullptr) {
      std::copy(layer.bias, layer.bias + layer.out, y.data);
    }
    gemv(layer.out, layer.in, 1.0f, layer.weight, layer.in, x.data,
         layer.bias != nullptr ? 1.0f : 0.0f, y.data);
    return;
  }
  if (layer.bias != nullptr) {
    for (int r = 0; r < y.rows; ++r)
      std::copy(layer.bias, layer.bias + layer.out, y.row(r));
  }
  gemm(Transpose::No, Transpose::Yes, x.rows, layer.out, layer.in, 1.0f, x.data, x.stride,
       layer.weight, layer.in, layer.bias != nullptr ? 1.0f : 0.0f, y.data, y.stride);
}

void layer_norm(ConstMatrixView x, const float* gamma, const float* beta, MatrixView y, float eps) {
  require(x.rows == y.rows && x.cols == y.cols, "layer_norm: shapes differ");
  const int d = x.cols;
  for (int r = 0; r < x.rows; ++r) {
    const float* in = x.row(r);
    float* out = y.row(r);
    // Two passes in double: the mean first, then the variance around it.
    double sum = 0.0;
    for (int i = 0; i < d; ++i)
      sum += in[i];
    const double mean = sum / d;
    double sq = 0.0;
    for (int i = 0; i < d; ++i) {
      const double c = in[i] - mean;
      sq += c * c;
    }
    const auto inv = static_cast<float>(1.0 / std::sqrt(sq / d + eps));
    const auto m = static_cast<float>(mean);
    for (int i = 0; i < d; ++i)
      out[i] = (in[i] - m) * inv * gamma[i] + beta[i];
  }
}

void gelu(MatrixView x) {
  if (x.contiguous()) {
    gelu_inplace(x.data, static_cast<std::size_t>(x.rows) * x.cols);
    return;
  }
  for (int r = 0; r < x.rows; ++r)
    gelu_inplace(x.row(r), x.cols);
}

void add(MatrixView y, ConstMatrixView x) {
  require(x.rows == y.rows && x.cols == y.cols, "add: shapes differ");
  for (int r = 0; r < y.rows; ++r) {
    float* out = y.row(r);
    const float* in = x.row(r);
    for (int i = 0; i < y.cols; ++i)
      out[i] += in[i];
  }
}

void softmax_row(float* row, int valid, int n) {
  const float max = max_of(row, valid);
  const float inv = 1.0f / exp_shifted_sum(row, valid, max);
  for (int i = 0; i < valid; ++i)
    row[i] *= inv;
  std::fill(row + valid, row + n, 0.0f);
}

int conv1d_output_length(int length, int kernel, int stride, int pad) {
  return (length + 2 * pad - kernel) / stride + 1;
}

void im2col_conv1d(const Conv1dInput& in, int kernel, int stride, int pad, int t0, MatrixView out) {
  require(out.cols == in.channels * kernel, "im2col: column count differs");
  for (int r = 0; r < out.rows; ++r) {
    float* dst = out.row(r);
    const int base = (t0 + r) * stride - pad;
    for (int c = 0; c < in.channels; ++c) {
      const float* channel = in.data + static_cast<std::ptrdiff_t>(c) * in.channel_stride;
      for (int j = 0; j < kernel; ++j) {
        const int s = base + j;
        dst[c * kernel + j] = (s >= 0 && s < in.length)
                                  ? channel[static_cast<std::ptrdiff_t>(s) * in.time_stride]
                                  : 0.0f;
      }
    }
  }
}

void attention(ConstMatrixView q, ConstMatrixView k, ConstMatrixView v, int heads,
               int causal_offset, MatrixView scores, MatrixView out,
               const std::function<void()>& between_heads) {
  require(heads > 0 && q.cols % heads == 0, "attention: width not a multiple of the heads");
  require(k.cols == q.cols && v.cols == q.cols && out.cols == q.cols && out.rows == q.rows &&
              k.rows == v.rows,
          "attention: shapes differ");
  require(scores.cols >= k.rows && scores.rows > 0, "attention: scores too small");
  const int head_dim = q.cols / heads;
  const int m = k.rows;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  for (int h = 0; h < heads; ++h) {
    const int col = h * head_dim;
    for (int first = 0; first < q.rows; first += scores.rows) {
      const int count = std::min(scores.rows, q.rows - first);
      // Keys beyond the block's last query are hidden from all of it under the causal mask.
      const int keys = causal_offset >= 0 ? std::min(m, causal_offset + first + count) : m;
      gemm(Transpose::No, Transpose::Yes, count, keys, head_dim, scale, q.row(first) + col,
           q.stride, k.data + col, k.stride, 0.0f, scores.data, scores.stride);
      parallel_for(count, SOFTMAX_MIN_ROWS, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
          const int valid =
              causal_offset >= 0 ? std::min(keys, causal_offset + first + i + 1) : keys;
          softmax_row(scores.row(i), valid, keys);
        }
      });
      gemm(Transpose::No, Transpose::No, count, head_dim, keys, 1.0f, scores.data, scores.stride,
           v.data + col, v.stride, 0.0f, out.row(first) + col, out.stride);
    }
    if (between_heads) between_heads();
  }
}

}  // namespace tovira::whisper::ops
