#pragma once

#include <functional>

#include "whisper/layers/weights.h"
#include "whisper/ops/tensor.h"

// Whisper's pre-norm transformer blocks: x + attn(ln(x)), then x + mlp(ln(x)), in place on x.
namespace tovira::whisper::layers {

// fc2(gelu(fc1(h))) into out, in blocks of `hidden.rows` rows ([rows][ffn] scratch).
void mlp_forward(const MlpWeights& w, ops::ConstMatrixView h, ops::MatrixView hidden,
                 ops::MatrixView out, const std::function<void()>& poll = {});

// Scratch of one encoder block over T positions: h, q, k, v and ctx are [T][d]; scores is
// [block][T] and hidden [block][ffn] for any block >= 1. `poll`, when set, runs between the
// steps of a block (each head, each block of rows), where a cancelled run may stop.
struct EncoderScratch {
  ops::MatrixView h, q, k, v, ctx, scores, hidden;
  std::function<void()> poll;
};
void encoder_block_forward(const EncoderBlockWeights& w, ops::MatrixView x,
                           const EncoderScratch& s);

// One decoder layer's self-attention cache: rows [0, max_target_positions) of keys and values,
// of which the first `length` (held by the caller) are filled.
struct LayerCache {
  ops::MatrixView keys, values;
};

// The cross-attention keys and values of one decoder layer, computed once per encoded window.
struct CrossKv {
  ops::MatrixView keys, values;
};
void compute_cross_kv(const AttentionWeights& w, ops::ConstMatrixView encoded, const CrossKv& kv);

// Scratch of one decoder block for n tokens: h, q, ctx are [n][d]; scores [block][max keys];
// hidden [block][ffn].
struct DecoderScratch {
  ops::MatrixView h, q, ctx, scores, hidden;
};
// x holds n new tokens at positions [past, past + n); their keys and values are written into the
// cache rows of those positions.
void decoder_block_forward(const DecoderBlockWeights& w, ops::MatrixView x, const LayerCache& cache,
                           int past, const CrossKv& cross, const DecoderScratch& s);

}  // namespace tovira::whisper::layers
