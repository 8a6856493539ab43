/*
 * Runs the Whisper encoder and decoder over weights bound to an open safetensors file. encode()
 * takes a log-mel through two convolutions and the encoder blocks, then turns the result into
 * cross-attention keys and values for each decoder layer. decode() feeds tokens through the
 * decoder in chunks, extending the self-attention cache and returning logits, and is refused until
 * a window has been encoded. Large buffers are shared between stages that do not overlap in time,
 * so the order of takes and resets decides which views are still valid.
 */
#include "whisper/models/whisper_model.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "whisper/ops/ops.h"
#include "whisper/ops/parallel.h"

namespace tovira::whisper {

namespace {

using ops::ConstMatrixView;
using ops::MatrixView;

constexpr int CONV_KERNEL = 3;
// Rows per block where a step's scratch is [rows][T] or [rows][ffn] (attention scores, the MLP's
// hidden layer, im2col columns): large enough for efficient products, small beside [T][d].
constexpr int ENCODER_BLOCK = WhisperModel::ENCODER_ROW_BLOCK;
constexpr int ATTENTION_QUERY_BLOCK = WhisperModel::ATTENTION_QUERY_BLOCK;
// Tokens per pass through the decoder (a longer prompt takes several).
constexpr int DECODER_ROWS = 32;

// The size_t parameters widen int arguments before the product is formed, so large shapes do not
// overflow int.
std::size_t floats(std::size_t rows, std::size_t cols) {
  return rows * cols;
}

}  // namespace

std::unique_ptr<WhisperModel> WhisperModel::load(const std::filesystem::path& model_dir) {
  const ModelDimensions dims = read_model_dimensions(model_dir / "config.json");
  return std::make_unique<WhisperModel>(SafetensorsFile::open(model_dir / "model.safetensors"),
                                        dims);
}

// weights_ is bound from the members, as the `file` argument has already been moved from. file_
// and dims_ must therefore be declared before weights_, and file_ must outlive the weight pointers
// into it.
WhisperModel::WhisperModel(std::unique_ptr<SafetensorsFile> file, const ModelDimensions& dims)
    : file_(std::move(file)), dims_(dims), weights_(bind_weights(*file_, dims_)) {
  ops::ensure_thread_count();
}

// Sizes the buffers for the longest window and sequence, so shorter windows fit without another
// allocation. Each resize comes before the takes from that buffer, because the views point into
// its storage.
void WhisperModel::allocate() {
  const std::size_t t = dims_.max_source_positions;
  const std::size_t d = dims_.d_model;
  const std::size_t frames = 2 * t;
  // shared_ serves three stages in turn and is as large as the greediest. With t = 1500, d = 384
  // and 4 decoder layers, conv1's output is 1,152,000 floats, the five [t][d] encoder matrices
  // 2,880,000 and the cross keys and values 4,608,000.
  const std::size_t conv_stage =
      floats(frames, d) +
      floats(ENCODER_BLOCK, std::max<std::size_t>(dims_.num_mel_bins, d) * CONV_KERNEL);
  const std::size_t layer_stage = 5 * floats(t, d) + floats(ATTENTION_QUERY_BLOCK, t) +
                                  floats(ENCODER_BLOCK, dims_.encoder_ffn_dim);
  const std::size_t cross = 2 * static_cast<std::size_t>(dims_.decoder_layers) * floats(t, d);
  shared_.resize(std::max({conv_stage, layer_stage, cross}));

  const int p = dims_.max_target_positions;
  cache_.resize(2 * static_cast<std::size_t>(dims_.decoder_layers) * floats(p, d));
  self_cache_.clear();
  for (int i = 0; i < dims_.decoder_layers; ++i) {
    const MatrixView keys = cache_.take(p, dims_.d_model);
    self_cache_.push_back({keys, cache_.take(p, dims_.d_model)});
  }

  // The encoder's output is needed only until the cross-attention keys and values are made from
  // it; the decoder's scratch takes the same storage after that.
  const int keys = std::max(dims_.max_source_positions, p);
  // The four [rows][d] matrices are dec_x_, h, q and ctx. The scores are wide enough for either
  // attention: up to p cached keys, or max_source_positions encoded ones.
  const std::size_t decoder = 4 * floats(DECODER_ROWS, d) + floats(DECODER_ROWS, keys) +
                              floats(DECODER_ROWS, dims_.decoder_ffn_dim);
  window_.resize(std::max(floats(t, d), decoder));
  encoded_ = window_.take(static_cast<int>(t), dims_.d_model);
  window_.reset();
  dec_x_ = window_.take(DECODER_ROWS, dims_.d_model);
  dec_scratch_.h = window_.take(DECODER_ROWS, dims_.d_model);
  dec_scratch_.q = window_.take(DECODER_ROWS, dims_.d_model);
  dec_scratch_.ctx = window_.take(DECODER_ROWS, dims_.d_model);
  dec_scratch_.scores = window_.take(DECODER_ROWS, keys);
  dec_scratch_.hidden = window_.take(DECODER_ROWS, dims_.decoder_ffn_dim);
}

void WhisperModel::run_convolutions(std::span<const float> mel, int frames, int positions) {
  const int d = dims_.d_model;
  shared_.reset();
  const MatrixView conv1_out = shared_.take(frames, d);
  const MatrixView columns =
      shared_.take(ENCODER_BLOCK, std::max(dims_.num_mel_bins, d) * CONV_KERNEL);

  // conv1 (stride 1) over the [n_mels][frames] spectrogram into [frames][d].
  const ops::Conv1dInput spectrogram{mel.data(), dims_.num_mel_bins, frames, frames, 1};
  // `columns` is wide enough for both convolutions, and each uses only its own part: with 80 mel
  // bins and d = 384, conv1 fills 240 of 1152 columns.
  const int mel_cols = dims_.num_mel_bins * CONV_KERNEL;
  for (int first = 0; first < frames; first += ENCODER_BLOCK) {
    const int count = std::min(ENCODER_BLOCK, frames - first);
    const MatrixView block = columns.rows_from(0, count).cols_from(0, mel_cols);
    ops::im2col_conv1d(spectrogram, CONV_KERNEL, 1, 1, first, block);
    ops::linear(block, weights_.conv1, conv1_out.rows_from(first, count));
  }
  ops::gelu(conv1_out);
  throw_if_cancelled();

  // conv2 (stride 2) over conv1's [frames][d] into the encoder's input [positions][d].
  const ops::Conv1dInput activation{conv1_out.data, d, frames, 1, d};
  // With stride 2 and padding 1, position i reads conv1 rows 2i - 1 to 2i + 1. Of 3000 frames,
  // position 1499 reads rows 2997 to 2999, and position 0 needs the padding for row -1.
  for (int first = 0; first < positions; first += ENCODER_BLOCK) {
    const int count = std::min(ENCODER_BLOCK, positions - first);
    const MatrixView block = columns.rows_from(0, count).cols_from(0, d * CONV_KERNEL);
    ops::im2col_conv1d(activation, CONV_KERNEL, 2, 1, first, block);
    ops::linear(block, weights_.conv2, encoded_.rows_from(first, count));
  }
  const MatrixView x = encoded_.rows_from(0, positions);
  ops::gelu(x);
  ops::add(x, ConstMatrixView(weights_.encoder_positions, positions, d));
  throw_if_cancelled();
}

// Validates its input, then runs the convolutions, the encoder layers and the cross projections,
// which use shared_ one after another. A throw from any of them leaves positions_ at 0, so
// decode() refuses to run on a half-encoded window.
void WhisperModel::encode(std::span<const float> mel, int frames) {
  const int max_frames = 2 * dims_.max_source_positions;
  // The count must be even because conv2 halves it: 3000 frames become 1500 positions.
  if (frames <= 0 || frames % 2 != 0 || frames > max_frames) {
    throw std::invalid_argument("encode: " + std::to_string(frames) +
                                " frames; an even count up to " + std::to_string(max_frames) +
                                " expected");
  }
  if (mel.size() != static_cast<std::size_t>(dims_.num_mel_bins) * frames) {
    throw std::invalid_argument("encode: the log-mel has " + std::to_string(mel.size()) +
                                " values, not n_mels x frames");
  }
  if (shared_.capacity() == 0) {
    allocate();
  }
  positions_ = 0;  // no window to decode against until this one is encoded
  // The cache itself needs no clearing: decoding reads only rows below past_ and those it has just
  // written.
  past_ = 0;
  const int positions = frames / 2;
  const int d = dims_.d_model;
  run_convolutions(mel, frames, positions);

  // conv1's output is no longer needed, as conv2 has written its result to encoded_ in window_.
  // Rewinding shared_ here lets the layer scratch reuse that space.
  shared_.reset();
  layers::EncoderScratch scratch{shared_.take(positions, d),
                                 shared_.take(positions, d),
                                 shared_.take(positions, d),
                                 shared_.take(positions, d),
                                 shared_.take(positions, d),
                                 shared_.take(ATTENTION_QUERY_BLOCK, positions),
                                 shared_.take(ENCODER_BLOCK, dims_.encoder_ffn_dim),
                                 [this] { throw_if_cancelled(); }};
  const MatrixView x = encoded_.rows_from(0, positions);
  for (const auto& block : weights_.encoder) {
    throw_if_cancelled();
    layers::encoder_block_forward(block, x, scratch);
  }
  ops::layer_norm(x, weights_.encoder_norm.gamma, weights_.encoder_norm.beta, x);

  // The encoder's scratch is dead: its storage now holds each decoder layer's cross keys/values.
  shared_.reset();
  cross_.clear();
  // x lies in window_, so filling shared_ does not disturb it. The views kept in cross_ stay good
  // until the next encode() rewinds shared_.
  for (const auto& block : weights_.decoder) {
    throw_if_cancelled();
    const layers::CrossKv kv{shared_.take(positions, d), shared_.take(positions, d)};
    layers::compute_cross_kv(block.cross_attn, x, kv);
    cross_.push_back(kv);
  }
  positions_ = positions;
  encoder_output_valid_ = true;
}

std::span<const float> WhisperModel::decode(std::span<const int> tokens) {
  if (positions_ == 0) {
    throw std::logic_error("decode: no window encoded");
  }
  const int n = static_cast<int>(tokens.size());
  if (n == 0) {
    return {};
  }
  // The length and all token ids are checked before any state changes, so a rejected call leaves
  // past_ and the earlier logits as they were. An id outside the vocabulary would index past the
  // embedding table.
  if (past_ + n > dims_.max_target_positions) {
    throw std::length_error("decode: the sequence would exceed " +
                            std::to_string(dims_.max_target_positions) + " tokens");
  }
  for (const int token : tokens) {
    if (token < 0 || token >= dims_.vocab_size) {
      throw std::out_of_range("decode: token id " + std::to_string(token) + " out of range");
    }
  }
  // The decoder's scratch overlays encoded_, so the first chunk overwrites the encoder output.
  encoder_output_valid_ = false;
  logits_.resize(static_cast<std::size_t>(n) * dims_.vocab_size);
  // A long prompt goes in chunks of rows: under the causal mask that is the same as all at once.
  for (int first = 0; first < n; first += DECODER_ROWS) {
    // 70 tokens go as 32, 32 and 6. Each decode_rows() call moves past_ on, so the next chunk gets
    // the positions and cache rows that follow.
    const int count = std::min(DECODER_ROWS, n - first);
    decode_rows(tokens.subspan(first, count),
                MatrixView(logits_.data() + static_cast<std::size_t>(first) * dims_.vocab_size,
                           count, dims_.vocab_size));
  }
  return logits_;
}

// Takes at most DECODER_ROWS tokens, the height of its scratch, and writes one row of logits for
// each.
void WhisperModel::decode_rows(std::span<const int> tokens, MatrixView logits) {
  const int n = static_cast<int>(tokens.size());
  const int d = dims_.d_model;
  const MatrixView x = dec_x_.rows_from(0, n);
  for (int i = 0; i < n; ++i) {
    const float* embedding = weights_.token_embedding + static_cast<std::ptrdiff_t>(tokens[i]) * d;
    const float* position = weights_.decoder_positions + static_cast<std::ptrdiff_t>(past_ + i) * d;
    float* row = x.row(i);
    for (int c = 0; c < d; ++c) {
      row[c] = embedding[c] + position[c];
    }
  }
  for (std::size_t layer = 0; layer < weights_.decoder.size(); ++layer) {
    throw_if_cancelled();
    layers::decoder_block_forward(weights_.decoder[layer], x, self_cache_[layer], past_,
                                  cross_[layer], dec_scratch_);
  }
  const MatrixView h = dec_scratch_.h.rows_from(0, n);
  ops::layer_norm(x, weights_.decoder_norm.gamma, weights_.decoder_norm.beta, h);
  ops::linear(h, weights_.logits, logits);
  // Moved only after all layers have run, since each of them must see the same past_. If a cancel
  // throws midway, the cache rows written so far stay uncounted and the next decode overwrites
  // them.
  past_ += n;
}

}  // namespace tovira::whisper
