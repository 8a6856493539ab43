/*
 * Computes the model's dense layers, normalisation, activation, convolution columns and attention
 * on matrix views the caller owns. The split functions hand parallel_for a body that works on a
 * range, and each part writes only its own piece of the output, so the parts need no locks.
 * im2col_conv1d lays out its columns so that linear can finish the convolution, and attention runs
 * softmax_row between its two matrix products.
 */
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
constexpr int ATTENTION_MIN_ROWS = 16;
// A minimum per part, not per call: a product of 100 rows splits into at most 100 / 32 = 3 parts,
// and one of 50 rows stays on the caller.
constexpr int GEMM_MIN_ROWS = 32;
constexpr int GEMV_MIN_OUTPUTS = 256;
constexpr int ROWWISE_MIN_ROWS = 64;
constexpr int GELU_MIN_PART = 16384;

void require(bool condition, const char* what) {
  if (!condition) {
    throw std::invalid_argument(what);
  }
}

}  // namespace

void linear(ConstMatrixView x, const Linear& layer, MatrixView y) {
  require(x.cols == layer.in && y.cols == layer.out && x.rows == y.rows, "linear: shapes differ");
  // With a bias, the output is filled with it first and beta = 1 adds the product to it; without
  // one, beta = 0 makes BLAS overwrite whatever y held.
  const float beta = layer.bias != nullptr ? 1.0f : 0.0f;
  if (x.rows == 1) {
    // One row: the threads take parts of the weight's rows (outputs).
    parallel_for(layer.out, GEMV_MIN_OUTPUTS, [&](int begin, int end) {
      if (layer.bias != nullptr) {
        std::copy(layer.bias + begin, layer.bias + end, y.data + begin);
      }
      gemv(end - begin, layer.in, 1.0f,
           layer.weight + static_cast<std::ptrdiff_t>(begin) * layer.in, layer.in, x.data, beta,
           y.data + begin);
    });
    return;
  }
  parallel_for(x.rows, GEMM_MIN_ROWS, [&](int begin, int end) {
    if (layer.bias != nullptr) {
      for (int r = begin; r < end; ++r) {
        std::copy(layer.bias, layer.bias + layer.out, y.row(r));
      }
    }
    // The weight is stored [out][in], so it enters transposed: [rows][in] times [in][out].
    gemm(Transpose::No, Transpose::Yes, end - begin, layer.out, layer.in, 1.0f, x.row(begin),
         x.stride, layer.weight, layer.in, beta, y.row(begin), y.stride);
  });
}

void layer_norm(ConstMatrixView x, const float* gamma, const float* beta, MatrixView y, float eps) {
  require(x.rows == y.rows && x.cols == y.cols, "layer_norm: shapes differ");
  const int d = x.cols;
  parallel_for(x.rows, ROWWISE_MIN_ROWS, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const float* in = x.row(r);
      float* out = y.row(r);
      // Two passes in double: the mean first, then the variance around it.
      double sum = 0.0;
      for (int i = 0; i < d; ++i) {
        sum += in[i];
      }
      const double mean = sum / d;
      double sq = 0.0;
      for (int i = 0; i < d; ++i) {
        const double c = in[i] - mean;
        sq += c * c;
      }
      // eps sits inside the root, so a constant row (variance 0) gets a finite factor, about 316
      // for an eps of 1e-5, and comes out as beta.
      const auto inv = static_cast<float>(1.0 / std::sqrt(sq / d + eps));
      const auto m = static_cast<float>(mean);
      for (int i = 0; i < d; ++i) {
        out[i] = (in[i] - m) * inv * gamma[i] + beta[i];
      }
    }
  });
}

void gelu(MatrixView x) {
  if (x.contiguous()) {
    gelu_inplace(x.data, static_cast<std::size_t>(x.rows) * x.cols);
    return;
  }
  for (int r = 0; r < x.rows; ++r) {
    gelu_inplace(x.row(r), x.cols);
  }
}

void add(MatrixView y, ConstMatrixView x) {
  require(x.rows == y.rows && x.cols == y.cols, "add: shapes differ");
  parallel_for(y.rows, ROWWISE_MIN_ROWS, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      float* out = y.row(r);
      const float* in = x.row(r);
      for (int i = 0; i < y.cols; ++i) {
        out[i] += in[i];
      }
    }
  });
}

void softmax_row(float* row, int valid, int n) {
  const float max = max_of(row, valid);
  // With the maximum subtracted the largest exponent is 0, so finite scores cannot overflow exp
  // and the sum is at least 1.
  const float inv = 1.0f / exp_shifted_sum(row, valid, max);
  for (int i = 0; i < valid; ++i) {
    row[i] *= inv;
  }
  std::fill(row + valid, row + n, 0.0f);
}

int conv1d_output_length(int length, int kernel, int stride, int pad) {
  // Integer division drops a last step that does not fit: 3000 frames with kernel 3, stride 2 and
  // pad 1 give 2999 / 2 + 1 = 1500.
  return (length + 2 * pad - kernel) / stride + 1;
}

void im2col_conv1d(const Conv1dInput& in, int kernel, int stride, int pad, int t0, MatrixView out) {
  require(out.cols == in.channels * kernel, "im2col: column count differs");
  parallel_for(out.rows, ROWWISE_MIN_ROWS, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      float* dst = out.row(r);
      // t0 lets a long input be gathered in blocks: with stride 2 and pad 1, t0 = 256 starts the
      // first row at sample 511. With t0 = 0 it starts at -1, so the first tap reads as 0.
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
  });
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
  // Queries [first + begin, first + end) of head h, their scores in scores.rows_from(at, ...).
  const auto run = [&](int h, int first, int begin, int end, int at) {
    const int col = h * head_dim;
    // Keys beyond the part's last query are hidden from all of it under the causal mask.
    const int keys = causal_offset >= 0 ? std::min(m, causal_offset + first + end) : m;
    // The scale goes in as alpha, so the scores need no pass of their own for it. beta = 0 lets
    // the scratch hold leftovers from an earlier head or block.
    gemm(Transpose::No, Transpose::Yes, end - begin, keys, head_dim, scale,
         q.row(first + begin) + col, q.stride, k.data + col, k.stride, 0.0f, scores.row(at),
         scores.stride);
    for (int i = begin; i < end; ++i) {
      // With 4 cached positions and 3 new queries in one part, keys is 7 and the queries keep 5, 6
      // and 7 of them. The tail must be zeroed because the product with v below reads all 7
      // columns for each query.
      const int valid = causal_offset >= 0 ? std::min(keys, causal_offset + first + i + 1) : keys;
      softmax_row(scores.row(at + i - begin), valid, keys);
    }
    gemm(Transpose::No, Transpose::No, end - begin, head_dim, keys, 1.0f, scores.row(at),
         scores.stride, v.data + col, v.stride, 0.0f, out.row(first + begin) + col, out.stride);
  };
  // This path needs a row of scores for every query of every head at once: 1 query and 8 heads
  // need 8 rows.
  if (q.rows * heads <= scores.rows) {
    // Few queries (a decoder step): the threads take whole heads, each its own rows of scores.
    // Reading the keys and values is most of the work here.
    parallel_for(heads, 1, [&](int begin, int end) {
      for (int h = begin; h < end; ++h) {
        run(h, 0, 0, q.rows, h * q.rows);
      }
    });
    // The heads ran side by side, so the callback runs once after all of them, on the calling
    // thread.
    if (between_heads) {
      between_heads();
    }
    return;
  }
  for (int h = 0; h < heads; ++h) {
    // 1500 queries with 750 rows of scores take two blocks. The second may overwrite the first's
    // scores, as their product with v is already in out.
    for (int first = 0; first < q.rows; first += scores.rows) {
      const int count = std::min(scores.rows, q.rows - first);
      // Each thread takes a part of the block's queries through both products and the softmax.
      parallel_for(count, ATTENTION_MIN_ROWS,
                   [&](int begin, int end) { run(h, first, begin, end, begin); });
    }
    if (between_heads) {
      between_heads();
    }
  }
}

}  // namespace tovira::whisper::ops
