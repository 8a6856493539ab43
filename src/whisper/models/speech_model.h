#pragma once

#include <atomic>
#include <span>
#include <stdexcept>

#include "whisper/checkpoint/model_config.h"

namespace tovira::whisper {

// Thrown from inside a model or the decoding loop when the caller's cancel flag is set; checked
// between layers and between decoder steps.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// What decoding needs of a Whisper encoder-decoder, one sequence at a time. The real model and
// the tests' scripted ones serve it.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual const ModelDimensions& dims() const = 0;

  // Encodes one window's log-mel, row-major [n_mels][frames] (3000 frames for a full 30 s window),
  // and keeps the cross-attention keys and values for the decoder steps that follow.
  virtual void encode(std::span<const float> mel, int frames) = 0;
  // Forgets the tokens fed so far (the self-attention cache); the encoded window stays.
  virtual void reset_sequence() = 0;
  // Feeds `tokens` after those fed since the last reset and returns the logits of each of them,
  // row-major [tokens.size()][vocab_size]; valid until the next call.
  virtual std::span<const float> decode(std::span<const int> tokens) = 0;

  // Set before a transcription; null for none. A set flag makes encode() or decode() throw
  // Cancelled at the next layer boundary.
  void set_cancel_flag(const std::atomic<bool>* flag) { cancel_ = flag; }

 protected:
  void throw_if_cancelled() const {
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) {
      throw Cancelled();
    }
  }

 private:
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace tovira::whisper
