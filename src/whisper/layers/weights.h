#pragma once

#include "whisper/ops/ops.h"

// The weights of one block as pointers into the checkpoint's mapping; nothing is copied.
namespace tovira::whisper::layers {

struct LayerNormWeights {
  const float* gamma = nullptr;
  const float* beta = nullptr;
};

struct AttentionWeights {
  ops::Linear q;
  ops::Linear k;  // Whisper's key projection has no bias
  ops::Linear v;
  ops::Linear out;
  int heads = 0;
};

struct MlpWeights {
  ops::Linear fc1;
  ops::Linear fc2;
};

struct EncoderBlockWeights {
  LayerNormWeights attn_norm;
  AttentionWeights attn;
  LayerNormWeights mlp_norm;
  MlpWeights mlp;
};

struct DecoderBlockWeights {
  LayerNormWeights self_norm;
  AttentionWeights self_attn;
  LayerNormWeights cross_norm;
  AttentionWeights cross_attn;
  LayerNormWeights mlp_norm;
  MlpWeights mlp;
};

}  // namespace tovira::whisper::layers
