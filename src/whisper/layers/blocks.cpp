/*
 * Runs the encoder and decoder blocks on matrices that the caller owns. Each sub-layer normalises
 * x into scratch, works there and adds its result back to x, so x carries the running sum from one
 * sub-layer to the next. The decoder block also writes the new tokens' keys and values into the
 * cache before attending over it. It reads cross keys and values that compute_cross_kv must have
 * filled for the current window, and leaves advancing `past` to the caller.
 */
#include "whisper/layers/blocks.h"

#include <algorithm>
#include <stdexcept>

namespace tovira::whisper::layers {

using ops::ConstMatrixView;
using ops::MatrixView;

void mlp_forward(const MlpWeights& w, ConstMatrixView h, MatrixView hidden, MatrixView out,
                 const std::function<void()>& poll) {
  // hidden needs at least one row, or `first` would never advance. With 32 rows, an h of 70 goes
  // through as 32, 32 and 6.
  for (int first = 0; first < h.rows; first += hidden.rows) {
    const int count = std::min(hidden.rows, h.rows - first);
    const MatrixView mid = hidden.rows_from(0, count).cols_from(0, w.fc1.out);
    ops::linear(h.rows_from(first, count), w.fc1, mid);
    ops::gelu(mid);
    ops::linear(mid, w.fc2, out.rows_from(first, count));
    if (poll) {
      poll();
    }
  }
}

void encoder_block_forward(const EncoderBlockWeights& w, MatrixView x, const EncoderScratch& s) {
  ops::layer_norm(x, w.attn_norm.gamma, w.attn_norm.beta, s.h);
  ops::linear(s.h, w.attn.q, s.q);
  ops::linear(s.h, w.attn.k, s.k);
  ops::linear(s.h, w.attn.v, s.v);
  ops::attention(s.q, s.k, s.v, w.attn.heads, ops::NOT_CAUSAL, s.scores, s.ctx, s.poll);
  ops::linear(s.ctx, w.attn.out, s.h);
  ops::add(x, s.h);

  ops::layer_norm(x, w.mlp_norm.gamma, w.mlp_norm.beta, s.h);
  // The output goes to s.q, which is free once attention is done; s.h cannot take it, being the
  // input still read by later row blocks.
  mlp_forward(w.mlp, s.h, s.hidden, s.q, s.poll);
  ops::add(x, s.q);
}

void compute_cross_kv(const AttentionWeights& w, ConstMatrixView encoded, const CrossKv& kv) {
  ops::linear(encoded, w.k, kv.keys.rows_from(0, encoded.rows));
  ops::linear(encoded, w.v, kv.values.rows_from(0, encoded.rows));
}

void decoder_block_forward(const DecoderBlockWeights& w, MatrixView x, const LayerCache& cache,
                           int past, const CrossKv& cross, const DecoderScratch& s) {
  const int n = x.rows;
  // Checked before the first cache write, so a refused call leaves x and the cache untouched.
  if (past + n > cache.keys.rows) {
    throw std::length_error("decoder: beyond the longest sequence");
  }
  const MatrixView h = s.h.rows_from(0, n);
  const MatrixView q = s.q.rows_from(0, n);
  const MatrixView ctx = s.ctx.rows_from(0, n);

  ops::layer_norm(x, w.self_norm.gamma, w.self_norm.beta, h);
  ops::linear(h, w.self_attn.q, q);
  // Stored before attention runs, so that each new token finds its own key beside the earlier
  // ones. With past 4 and n 2, rows 4 and 5 are written and rows 0 to 5 are read.
  ops::linear(h, w.self_attn.k, cache.keys.rows_from(past, n));
  ops::linear(h, w.self_attn.v, cache.values.rows_from(past, n));
  ops::attention(q, cache.keys.rows_from(0, past + n), cache.values.rows_from(0, past + n),
                 w.self_attn.heads, past, s.scores, ctx);
  ops::linear(ctx, w.self_attn.out, h);
  ops::add(x, h);

  ops::layer_norm(x, w.cross_norm.gamma, w.cross_norm.beta, h);
  ops::linear(h, w.cross_attn.q, q);
  ops::attention(q, cross.keys, cross.values, w.cross_attn.heads, ops::NOT_CAUSAL, s.scores, ctx);
  ops::linear(ctx, w.cross_attn.out, h);
  ops::add(x, h);

  ops::layer_norm(x, w.mlp_norm.gamma, w.mlp_norm.beta, h);
  mlp_forward(w.mlp, h, s.hidden, q);
  ops::add(x, q);
}

}  // namespace tovira::whisper::layers
