#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "whisper/checkpoint/model_config.h"
#include "whisper/checkpoint/safetensors.h"
#include "whisper/layers/blocks.h"
#include "whisper/models/speech_model.h"
#include "whisper/models/whisper_weights.h"
#include "whisper/ops/tensor.h"

namespace tovira::whisper {

// Whisper's encoder-decoder over a checkpoint's weights, used in place from the mapped file.
//
// Memory: the buffers are sized once, at the first encode, for the longest window and sequence,
// and reused: the encoder's scratch shares its storage with the cross-attention keys and values
// (those of the previous window are dead while the next one is encoded), and its output with the
// decoder's scratch, so a transcription holds the cross- and self-attention caches, one window's
// activations and the logits, and allocates nothing per step.
class WhisperModel final : public SpeechModel {
 public:
  // Rows per block where the encoder's scratch would otherwise be [T][ffn] or [T][T]: the
  // convolutions' columns and the MLP's hidden layer; the attention's queries per head. Half a
  // window of queries fits in the storage the cross-attention keys and values need anyway.
  static constexpr int ENCODER_ROW_BLOCK = 256;
  static constexpr int ATTENTION_QUERY_BLOCK = 750;

  // Reads config.json and model.safetensors from a checkpoint folder; throws ModelError.
  static std::unique_ptr<WhisperModel> load(const std::filesystem::path& model_dir);
  WhisperModel(std::unique_ptr<SafetensorsFile> file, const ModelDimensions& dims);

  [[nodiscard]] const ModelDimensions& dims() const override { return dims_; }
  void encode(std::span<const float> mel, int frames) override;
  void reset_sequence() override { past_ = 0; }
  std::span<const float> decode(std::span<const int> tokens) override;

  // The last window's encoder output [positions][d] (after the final layer norm), for tests;
  // the decoder's scratch reuses its storage, so it is empty once decode() has run.
  [[nodiscard]] ops::ConstMatrixView encoder_output() const {
    return encoder_output_valid_ ? encoded_.rows_from(0, positions_) : ops::ConstMatrixView();
  }
  // Tokens fed since the last reset.
  [[nodiscard]] int sequence_length() const { return past_; }
  [[nodiscard]] const SafetensorsFile& file() const { return *file_; }

 private:
  void allocate();
  void run_convolutions(std::span<const float> mel, int frames, int positions);
  void decode_rows(std::span<const int> tokens, ops::MatrixView logits);

  std::unique_ptr<SafetensorsFile> file_;
  ModelDimensions dims_;
  WhisperWeights weights_;

  ops::Arena shared_;  // the encoder's scratch, then the cross-attention keys and values
  ops::Arena cache_;   // self-attention keys and values, [layer][k|v][max_target][d]
  ops::Arena window_;  // the encoder's output, then the decoder's scratch
  ops::MatrixView encoded_;
  std::vector<layers::CrossKv> cross_;  // views into shared_, valid after an encode
  std::vector<layers::LayerCache> self_cache_;
  ops::MatrixView dec_x_;
  layers::DecoderScratch dec_scratch_;
  std::vector<float> logits_;

  int positions_ = 0;  // encoder positions of the current window; 0 before the first encode
  int past_ = 0;
  bool encoder_output_valid_ = false;
};

}  // namespace tovira::whisper
