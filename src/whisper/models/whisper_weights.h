#pragma once

#include <vector>

#include "whisper/checkpoint/model_config.h"
#include "whisper/checkpoint/safetensors.h"
#include "whisper/layers/weights.h"

namespace tovira::whisper {

// Every tensor of a Whisper checkpoint as the model uses it, pointing into the mapped file.
struct WhisperWeights {
  ops::Linear conv1;  // [d][n_mels * 3]: the kernel taps of a channel side by side, as im2col
  ops::Linear conv2;  // [d][d * 3]
  const float* encoder_positions = nullptr;  // [max_source_positions][d]
  std::vector<layers::EncoderBlockWeights> encoder;
  layers::LayerNormWeights encoder_norm;

  const float* token_embedding = nullptr;    // [vocab][d]
  const float* decoder_positions = nullptr;  // [max_target_positions][d]
  std::vector<layers::DecoderBlockWeights> decoder;
  layers::LayerNormWeights decoder_norm;
  ops::Linear logits;  // proj_out where the checkpoint has one, else the token embedding (tied)
};

// Checks the dimensions for consistency and every tensor's name and shape against them; throws
// ModelError naming config.json or the checkpoint file and the tensor.
void check_dimensions(const ModelDimensions& dims);
WhisperWeights bind_weights(const SafetensorsFile& file, const ModelDimensions& dims);

}  // namespace tovira::whisper
