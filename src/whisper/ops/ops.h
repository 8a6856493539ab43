#pragma once

#include <functional>
#include <span>

#include "whisper/ops/tensor.h"

// The numeric building blocks of the model, each over row-major views.
namespace tovira::whisper::ops {

// A dense layer as the checkpoint stores it: weight [out][in], bias [out] (empty for none).
struct Linear {
  const float* weight = nullptr;
  const float* bias = nullptr;
  int out = 0;
  int in = 0;
};

// y[n][out] = x[n][in] * weight^T + bias. One row goes through a matrix-vector product, which
// streams the weight once instead of packing it.
void linear(ConstMatrixView x, const Linear& layer, MatrixView y);

// Each row normalised to zero mean and unit variance (biased), then scaled and shifted.
inline constexpr float LAYER_NORM_EPS = 1e-5f;
void layer_norm(ConstMatrixView x, const float* gamma, const float* beta, MatrixView y,
                float eps = LAYER_NORM_EPS);

// The exact (erf) GELU in place.
void gelu(MatrixView x);

// y += x, element-wise.
void add(MatrixView y, ConstMatrixView x);

// Softmax of row[0, valid) in place, stable (the row's maximum subtracted first); row[valid, n)
// becomes 0 (keys a causal mask hides).
void softmax_row(float* row, int valid, int n);

// The columns for a 1-D convolution as a matrix product: out[t][c * kernel + j] =
// in(c, t * stride + j - pad), 0 outside the input, for output rows [t0, t0 + out.rows). `in`
// addresses channel c, time s at in[c * channel_stride + s * time_stride], so the same gather
// reads a [channels][time] spectrogram or a [time][channels] activation.
struct Conv1dInput {
  const float* data = nullptr;
  int channels = 0;
  int length = 0;
  int channel_stride = 0;
  int time_stride = 0;
};
void im2col_conv1d(const Conv1dInput& in, int kernel, int stride, int pad, int t0, MatrixView out);
int conv1d_output_length(int length, int kernel, int stride, int pad);

// Scaled dot-product attention, head by head: out[:, h] = softmax(q_h k_h^T / sqrt(head_dim)) v_h
// for `heads` equal column slices of q [n][d], k [m][d], v [m][d]. With `causal_offset` >= 0,
// query i sees keys [0, causal_offset + i] only (decoder self-attention after causal_offset
// cached positions). `scores` is scratch of at least [block][m]; queries go in blocks of its
// rows, so no [n][m] matrix per head need exist at once. `between_heads`, when set, runs after
// each head (a cancel check).
inline constexpr int NOT_CAUSAL = -1;
void attention(ConstMatrixView q, ConstMatrixView k, ConstMatrixView v, int heads,
               int causal_offset, MatrixView scores, MatrixView out,
               const std::function<void()>& between_heads = {});

}  // namespace tovira::whisper::ops
