/*
 * Turns an open checkpoint into the table of weight pointers that the model computes with.
 * bind_weights first runs check_dimensions, because the expected shapes and loop bounds come from
 * those numbers, then has a Binder look each tensor up by its full name. The Binder builds norms,
 * linear layers, attention and MLP groups out of one lookup that states the shape. Only pointers
 * are kept, so the SafetensorsFile has to outlive the returned WhisperWeights.
 */
#include "whisper/models/whisper_weights.h"

#include <string>

namespace tovira::whisper {

namespace {

// Looks tensors up under one name prefix, each checked against the shape it must have.
class Binder {
 public:
  Binder(const SafetensorsFile& file, int d) : file_(file), d_(d) {}

  [[nodiscard]] const float* tensor(const std::string& name,
                                    std::initializer_list<std::int64_t> shape) const {
    return file_.f32(name, shape).data();
  }
  [[nodiscard]] layers::LayerNormWeights norm(const std::string& prefix) const {
    return {tensor(prefix + ".weight", {d_}), tensor(prefix + ".bias", {d_})};
  }
  // With bias false the file is not asked for a bias tensor, and the null pointer makes
  // ops::linear skip the addition.
  [[nodiscard]] ops::Linear linear(const std::string& prefix, int out, int in,
                                   bool bias = true) const {
    return {tensor(prefix + ".weight", {out, in}), bias ? tensor(prefix + ".bias", {out}) : nullptr,
            out, in};
  }
  [[nodiscard]] layers::AttentionWeights attention(const std::string& prefix, int heads) const {
    return {linear(prefix + ".q_proj", d_, d_), linear(prefix + ".k_proj", d_, d_, false),
            linear(prefix + ".v_proj", d_, d_), linear(prefix + ".out_proj", d_, d_), heads};
  }
  [[nodiscard]] layers::MlpWeights mlp(const std::string& prefix, int ffn) const {
    return {linear(prefix + ".fc1", ffn, d_), linear(prefix + ".fc2", d_, ffn)};
  }
  // A conv1d weight [out][in][kernel] read as the matrix [out][in * kernel].
  [[nodiscard]] ops::Linear conv(const std::string& prefix, int in, int kernel) const {
    // The checked shape has three dimensions, the layer two. In row-major order channel c and tap
    // j lie at c * kernel + j, the column order im2col_conv1d writes; 80 channels and 3 taps give
    // 240 inputs.
    return {tensor(prefix + ".weight", {d_, in, kernel}), tensor(prefix + ".bias", {d_}), d_,
            in * kernel};
  }

 private:
  const SafetensorsFile& file_;
  int d_;
};

constexpr int CONV_KERNEL = 3;

}  // namespace

void check_dimensions(const ModelDimensions& dims) {
  const auto fail = [](const std::string& what) { throw ModelError("config.json: " + what); };
  if (dims.d_model <= 0 || dims.num_mel_bins <= 0 || dims.vocab_size <= 0 ||
      dims.encoder_layers <= 0 || dims.decoder_layers <= 0 || dims.encoder_ffn_dim <= 0 ||
      dims.decoder_ffn_dim <= 0 || dims.max_source_positions <= 0 ||
      dims.max_target_positions <= 0) {
    fail("a model dimension is zero or negative");
  }
  // The test for a positive head count comes first, so the remainder never divides by zero.
  // ops::attention needs equal slices: a width of 384 gives 6 heads 64 columns each, while 7 heads
  // leave a remainder of 6 and are refused.
  if (dims.encoder_attention_heads <= 0 || dims.d_model % dims.encoder_attention_heads != 0) {
    fail("d_model is not a multiple of encoder_attention_heads");
  }
  if (dims.decoder_attention_heads <= 0 || dims.d_model % dims.decoder_attention_heads != 0) {
    fail("d_model is not a multiple of decoder_attention_heads");
  }
}

WhisperWeights bind_weights(const SafetensorsFile& file, const ModelDimensions& dims) {
  check_dimensions(dims);
  const int d = dims.d_model;
  const Binder b(file, d);
  WhisperWeights w;
  w.conv1 = b.conv("model.encoder.conv1", dims.num_mel_bins, CONV_KERNEL);
  w.conv2 = b.conv("model.encoder.conv2", d, CONV_KERNEL);
  w.encoder_positions =
      b.tensor("model.encoder.embed_positions.weight", {dims.max_source_positions, d});
  for (int i = 0; i < dims.encoder_layers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    w.encoder.push_back({b.norm(p + ".self_attn_layer_norm"),
                         b.attention(p + ".self_attn", dims.encoder_attention_heads),
                         b.norm(p + ".final_layer_norm"), b.mlp(p, dims.encoder_ffn_dim)});
  }
  w.encoder_norm = b.norm("model.encoder.layer_norm");

  w.token_embedding = b.tensor("model.decoder.embed_tokens.weight", {dims.vocab_size, d});
  w.decoder_positions =
      b.tensor("model.decoder.embed_positions.weight", {dims.max_target_positions, d});
  for (int i = 0; i < dims.decoder_layers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    // Cross-attention takes the decoder's head count, although its keys and values come from the
    // encoder's output.
    w.decoder.push_back({b.norm(p + ".self_attn_layer_norm"),
                         b.attention(p + ".self_attn", dims.decoder_attention_heads),
                         b.norm(p + ".encoder_attn_layer_norm"),
                         b.attention(p + ".encoder_attn", dims.decoder_attention_heads),
                         b.norm(p + ".final_layer_norm"), b.mlp(p, dims.decoder_ffn_dim)});
  }
  w.decoder_norm = b.norm("model.decoder.layer_norm");
  // Without proj_out the embedding table [vocab][d] doubles as the output layer, as it already has
  // the [out][in] layout: each logit is the dot product of a decoder row with one token's
  // embedding.
  w.logits = file.contains("proj_out.weight")
                 ? b.linear("proj_out", dims.vocab_size, d, false)
                 : ops::Linear{w.token_embedding, nullptr, dims.vocab_size, d};
  return w;
}

}  // namespace tovira::whisper
